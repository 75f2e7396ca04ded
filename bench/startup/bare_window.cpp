// The floor for the start-up benchmark: a bare WebKitGTK window that serves a one-line page on
// the application's own scheme and nothing else. It accepts a WebDriver session the way the
// application's test builds do, so both are started and timed by the same driver.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr char kPage[] = "<!doctype html><p>Home</p>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, body, std::strlen(kPage), "text/html");
  g_object_unref(body);
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tessary");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), view);
}

void on_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "tessary");
  webkit_web_context_register_uri_scheme(context, "tessary", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
      g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr, nullptr));
  if (g_getenv("WEBKIT_INSPECTOR_SERVER")) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  g_signal_connect(view, "close", G_CALLBACK(on_close), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "tessary://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

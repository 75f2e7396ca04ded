// The desktop shell end to end: a private X server (Xvfb), the real window and webview, the
// embedded page, and the command bridge in both directions. Every wait is bounded; a missing
// X server or a page that never answers fails the test.
#include "platform/shell_gtk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/assets.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

// The page the shell tests serve: it shows the backend's answer to app_info in a reply box.
namespace tessary::lib {
const platform::AssetTable& shell_test_page_assets();
}

#if defined(__SANITIZE_ADDRESS__)
// GTK, fontconfig and WebKit keep allocations until the process ends (none of ours leak).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace tessary::platform {
namespace {

using json = nlohmann::ordered_json;

GtkShellOptions page_options() {
  GtkShellOptions options;
  options.assets = &lib::shell_test_page_assets();
  return options;
}

// Xvfb on a display it chooses itself (-displayfd), so parallel runs never collide.
class Xvfb {
 public:
  bool start(std::string& error) {
    int fds[2];
    if (pipe(fds) != 0) return (error = "pipe failed", false);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x900x24",
                          "-nolisten", "tcp", nullptr};
    const int rc = posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return (error = "Xvfb could not be started (is the xvfb package installed?)", false);
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return (error = "Xvfb reported no display", false);
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

std::filesystem::path build_folder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// The label of a menu item without its mnemonic marks.
std::string item_label(GtkWidget* item) {
  const char* raw = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  std::string label = raw ? raw : "";
  std::erase(label, '_');
  return label;
}

// The items of a menu or menu bar, separators left out.
std::vector<GtkWidget*> menu_items(GtkWidget* menu) {
  std::vector<GtkWidget*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child; child = child->next) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(child->data)) items.push_back(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return items;
}

// The menu bar as text, one line per submenu: "File: Close Window, Quit".
std::vector<std::string> describe_menu(GtkWidget* bar) {
  std::vector<std::string> lines;
  if (!bar) return lines;
  for (GtkWidget* top : menu_items(bar)) {
    std::string line = item_label(top) + ":";
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))) {
      for (GtkWidget* item : menu_items(submenu)) line += " " + item_label(item) + ",";
    }
    if (line.ends_with(',')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Chooses the item `name` of the submenu `top`, as a click would; false when there is none.
bool choose(GtkWidget* bar, std::string_view top, std::string_view name) {
  if (!bar) return false;
  for (GtkWidget* menu : menu_items(bar)) {
    if (item_label(menu) != top) continue;
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(menu));
    for (GtkWidget* item : submenu ? menu_items(submenu) : std::vector<GtkWidget*>{}) {
      if (item_label(item) != name) continue;
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
      return true;
    }
  }
  return false;
}

// The About dialog on screen, if any.
GtkAboutDialog* shown_about_dialog() {
  GtkAboutDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !found; item = item->next) {
    if (GTK_IS_ABOUT_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_ABOUT_DIALOG(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Runs `fn` once on the main loop after `ms` milliseconds.
guint run_later(guint ms, std::function<void()> fn) {
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

const char* kInfo = R"({"version":"test-1.0.9","databaseAccess":true,"platform":"linux"})";

// Runs in the page once app_info has been shown: drives the bridge through its cases and sends
// what it saw back with probe_report.
const char* kProbeScript = R"JS((async () => {
  const t = window.__TESSARY__;
  const out = {};
  try { await t.invoke('no_such_command', {}); out.unknown = 'resolved'; } catch (e) { out.unknown = e; }
  try { await t.invoke('probe_error'); out.error = 'resolved'; } catch (e) { out.error = e; }
  const events = [];
  const unlisten = await t.listen('probe-event', (e) => events.push(e.payload));
  const messages = [];
  const progress = new t.Channel((m) => messages.push(m));
  out.channelReply = await t.invoke('probe_channel', { label: 'x', progress });
  // The call has replied: its channel is finished, and a late message finds no listener.
  await t.invoke('probe_late_channel', { progress: { channel: progress.id } });
  out.channelMessages = messages;
  // Built-in operations: granted ones run, the others are refused before anything happens.
  out.acl = {};
  for (const n of ['dialog.save', 'dialog.message', 'clipboard.write_text', 'updater.check', 'window.maximize']) {
    try { await t.invoke(n, {}); out.acl[n] = 'resolved'; } catch (e) { out.acl[n] = e; }
  }
  out.maximized = await t.invoke('window.is_maximized', {});
  out.version = await t.invoke('application.version', {});
  try { await t.invoke('tray.set_icon', {}); out.tray = 'resolved'; } catch (e) { out.tray = e; }
  out.dialog = await t.invoke('dialog.open', { options: { title: 'Choose data file',
      filters: [{ name: 'Data files', extensions: ['csv'] }] } });
  out.events = events;
  unlisten();
  window.__inlineRan = false;
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(inline);
  out.inlineScriptRan = window.__inlineRan;
  try { eval('1'); out.eval = 'allowed'; } catch (e) { out.eval = 'blocked'; }
  location.href = 'https://example.invalid/';
  await new Promise((r) => setTimeout(r, 400));
  out.locationAfter = location.href;
  await t.invoke('probe_report', out);
})();)JS";

// Every 100 ms reads the page's reply box ("<state>|<text>") until it shows an answer ("ok|…"),
// then hands that text to `found` once. Stops when the window's web view is gone.
void poll_reply_box(GtkShell* shell, std::function<void(const std::string&)> found) {
  struct Poll {
    GtkShell* shell;
    std::function<void(const std::string&)> found;
    bool done = false;
  };
  // Each evaluation in flight keeps the state alive, as the timer does.
  using Shared = std::shared_ptr<Poll>;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer data) -> gboolean {
        const Shared& poll = *static_cast<Shared*>(data);
        if (poll->done || !poll->shell->web_view()) return G_SOURCE_REMOVE;
        webkit_web_view_evaluate_javascript(
            poll->shell->web_view(),
            "document.getElementById('reply').dataset.state + '|' + "
            "document.getElementById('reply').textContent",
            -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Shared> poll(static_cast<Shared*>(data));
              JSCValue* value =
                  webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
              if (!value) return;
              char* text = jsc_value_to_string(value);
              const std::string shown = text ? text : "";
              g_free(text);
              g_object_unref(value);
              if ((*poll)->done || !shown.starts_with("ok|")) return;
              (*poll)->done = true;
              (*poll)->found(shown);
            },
            new Shared(poll));
        return G_SOURCE_CONTINUE;
      },
      new Shared(std::make_shared<Poll>(Poll{shell, std::move(found)})),
      [](gpointer data) { delete static_cast<Shared*>(data); });
}

// Answers the file chooser that the shell opens: a save dialog gets a name in `folder` and is
// accepted, any other dialog is cancelled. Records what the dialog showed.
struct DialogAnswerer {
  std::filesystem::path folder;
  std::vector<std::string> seen;
  int ticks = 0;
  bool timed_out = false;

  static gboolean poll(gpointer self) {
    auto* answerer = static_cast<DialogAnswerer*>(self);
    ++answerer->ticks;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      GtkWidget* widget = GTK_WIDGET(item->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
      if (answerer->ticks > 300) {  // 30 seconds: cancel whatever is open, never hang
        answerer->timed_out = true;
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
        continue;
      }
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
      const bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
      // The chooser checks a chosen name asynchronously and may let the first answer pass:
      // answer on every poll until it closes, but set it up and record it once.
      if (!g_object_get_data(G_OBJECT(widget), "answered")) {
        g_object_set_data(G_OBJECT(widget), "answered", widget);
        GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
        std::string line = std::string(save ? "save" : "open") + " dialog \"" +
                           gtk_window_get_title(GTK_WINDOW(widget)) + "\" filter \"" +
                           (filter ? gtk_file_filter_get_name(filter) : "") + "\"";
        if (save) {
          gchar* name = gtk_file_chooser_get_current_name(chooser);
          line += std::string(" name \"") + (name ? name : "") + "\"";
          g_free(name);
          gtk_file_chooser_set_current_folder(chooser, answerer->folder.c_str());
          gtk_file_chooser_set_current_name(chooser, "chosen.sql");
        }
        answerer->seen.push_back(line);
      }
      gtk_dialog_response(GTK_DIALOG(widget), save ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      break;
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
};

class Probe : public ShellEvents {
 public:
  std::vector<std::string> log;
  std::string page_text;
  json report;
  std::string emit_other_window;
  bool timed_out = false;
  int exits_asked = 0;
  int closes_asked = 0;
  bool screenshot_ok = false;
  std::string screenshot_note;
  std::string title;
  std::vector<std::thread> workers;

  std::optional<std::string> on_ready(Shell& shell) override {
    log.push_back("ready");
    shell_ = dynamic_cast<GtkShell*>(&shell);
    watchdog_ = g_timeout_add_seconds(
        50,
        [](gpointer self) -> gboolean {
          auto* probe = static_cast<Probe*>(self);
          probe->timed_out = true;
          probe->force_exit_ = true;
          probe->shell_->request_exit(99);
          return G_SOURCE_REMOVE;
        },
        this);
    return std::nullopt;
  }

  bool invoke(Shell& shell, CommandCall call) override {
    log.push_back("invoke " + call.name + " " + call.args_json);
    if (call.name == "app_info") {
      call.reply(true, kInfo);
      poll_page();
      return true;
    }
    if (call.name == "probe_error") {
      call.reply(false, R"("probe failed")");
      return true;
    }
    if (call.name == "probe_channel") {
      const auto args = json::parse(call.args_json);
      const uint64_t channel = args["progress"]["channel"].get<uint64_t>();
      emit_other_window = shell.emit("probe-event", "1", "other") ? "sent" : "refused";
      // From a worker thread, as asynchronous commands do.
      workers.emplace_back([&shell, channel, reply = call.reply] {
        shell.send_channel(channel, R"({"step":1})");
        shell.emit("probe-event", R"({"n":2})");
        shell.send_channel(channel, R"({"step":2})");
        reply(true, R"("done")");
      });
      return true;
    }
    if (call.name == "probe_late_channel") {
      const uint64_t channel = json::parse(call.args_json)["progress"]["channel"].get<uint64_t>();
      workers.emplace_back([&shell, channel, reply = call.reply] {
        shell.send_channel(channel, R"({"step":3})");
        reply(true, "null");
      });
      return true;
    }
    if (call.name == "probe_report") {
      report = json::parse(call.args_json);
      call.reply(true, "null");
      g_timeout_add(300, [](gpointer self) -> gboolean {
        static_cast<Probe*>(self)->finish();
        return G_SOURCE_REMOVE;
      }, this);
      return true;
    }
    return false;
  }

  bool on_exit_requested(Shell&) override {
    log.push_back("exit requested");
    return ++exits_asked == 1 && !force_exit_;
  }

  bool on_window_close_requested(Shell&, std::string_view label) override {
    log.push_back("close requested " + std::string(label));
    return ++closes_asked == 1 && !force_exit_;
  }

  void on_menu_event(Shell&, std::string_view id) override {
    log.push_back("menu " + std::string(id));
  }

  void on_final_exit(Shell&) override {
    log.push_back("final exit");
    if (watchdog_) g_source_remove(watchdog_);
    for (auto& worker : workers) worker.join();
  }

 private:
  // Reads the page's reply box until it shows the answer of app_info.
  void poll_page() {
    poll_reply_box(shell_, [this](const std::string& shown) {
      page_text = shown;
      webkit_web_view_evaluate_javascript(shell_->web_view(), kProbeScript, -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  void finish() {
    GtkWidget* window = shell_->window();
    if (!window) return;
    title = gtk_window_get_title(GTK_WINDOW(window));
    GdkWindow* gdk = gtk_widget_get_window(window);
    const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
    screenshot_note = std::to_string(width) + "x" + std::to_string(height);
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height)) {
      const auto path = build_folder() / "shell-screenshot.png";
      screenshot_ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
      // A rendered page has more than one colour.
      const guchar* pixels = gdk_pixbuf_read_pixels(shot);
      const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
      bool varied = false;
      for (int y = 0; y < height && !varied; y += 4) {
        for (int x = 0; x < width && !varied; x += 4) {
          varied = memcmp(pixels + y * stride + x * channels, pixels, 3) != 0;
        }
      }
      if (!varied) screenshot_note += " uniform";
      screenshot_ok = screenshot_ok && varied;
      g_object_unref(shot);
    }
    // The keyboard shortcuts of the window reach the application as menu events.
    gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_w, GDK_CONTROL_MASK);
    gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_w,
                              GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    // Exit held back once, then a window close held back once, then the close goes through.
    shell_->request_exit(7);
    g_timeout_add(200, [](gpointer self) -> gboolean {
      auto* probe = static_cast<Probe*>(self);
      probe->shell_->close_window("main");
      probe->shell_->close_window("main");
      return G_SOURCE_REMOVE;
    }, this);
  }

  GtkShell* shell_ = nullptr;
  guint watchdog_ = 0;
  bool force_exit_ = false;
};

// One private X server and home folder for every run of the shell in this binary.
class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb;
    std::string error;
    if (!xvfb_->start(error)) {
      start_error_ = new std::string(error);
      return;
    }
    home_ = new testing::TempDir;
    chmod(home_->path().c_str(), 0700);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("HOME", home_->path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_->path().c_str(), 1);
    setenv("XDG_CACHE_HOME", (*home_ / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);

    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    // WebKit's process sandbox cannot run as root inside a container.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  }
  static void TearDownTestSuite() {
    delete home_;
    delete xvfb_;
    delete start_error_;
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
  }

  static inline Xvfb* xvfb_ = nullptr;
  static inline testing::TempDir* home_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

TEST_F(GtkShellTest, ServesThePageAndCarriesCommandsEventsAndChannels) {
  Probe probe;
  testing::TempDir folder;
  DialogAnswerer answerer{folder.path(), {}, 0, false};
  const guint poller = g_timeout_add(100, DialogAnswerer::poll, &answerer);
  const ShellExit end = run_gtk_shell(probe, page_options());
  g_source_remove(poller);

  EXPECT_FALSE(probe.timed_out) << "the page did not finish within 50 seconds";
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restart);
  EXPECT_NE(probe.page_text.find("\"version\": \"test-1.0.9\""), std::string::npos)
      << probe.page_text;

  const std::vector<std::string> expected = {
      "ready",
      "invoke app_info {}",
      "invoke no_such_command {}",
      "invoke probe_error {}",
      R"(invoke probe_channel {"label":"x","progress":{"channel":1}})",
      R"(invoke probe_late_channel {"progress":{"channel":1}})",
      "invoke probe_report " + probe.report.dump(),
      "menu tessary.close-tab",
      "menu tessary.close-window",
      "exit requested",
      "close requested main",
      "close requested main",
      "exit requested",
      "final exit",
  };
  EXPECT_EQ(probe.log, expected);

  EXPECT_EQ(probe.report["unknown"], "Command no_such_command not found");
  EXPECT_EQ(probe.report["error"], "probe failed");
  EXPECT_EQ(probe.report["channelReply"], "done");
  EXPECT_EQ(probe.report["channelMessages"], json::parse(R"([{"step":1},{"step":2}])"));
  EXPECT_EQ(probe.report["events"], json::parse(R"([{"n":2}])"));
  EXPECT_EQ(probe.emit_other_window, "refused");
  for (const char* name : {"dialog.save", "dialog.message", "clipboard.write_text", "updater.check", "window.maximize"}) {
    EXPECT_EQ(probe.report["acl"][name], std::string("Command ") + name + " not allowed by ACL");
  }
  EXPECT_EQ(probe.report["maximized"], false);
  EXPECT_EQ(probe.report["version"], "1.0.9");
  EXPECT_EQ(probe.report["tray"], "Area tray not found");
  // The open dialog came up from window "main" (and was cancelled by the answerer).
  EXPECT_EQ(answerer.seen, std::vector<std::string>{R"(open dialog "Choose data file" filter "Data files")"});
  EXPECT_EQ(probe.report["dialog"], nullptr);
  // The page's security policy arrived with it: no inline script, no eval.
  EXPECT_EQ(probe.report["inlineScriptRan"], false);
  EXPECT_EQ(probe.report["eval"], "blocked");
  EXPECT_EQ(probe.report["locationAfter"], "tessary://localhost/");
  EXPECT_TRUE(probe.screenshot_ok) << probe.screenshot_note;
  EXPECT_TRUE(probe.screenshot_note.starts_with("1300x736")) << probe.screenshot_note;
  EXPECT_EQ(probe.title, "Tessary");
}

// A core that records its events and runs one step when the loop is ready.
class ReadyStep : public ShellEvents {
 public:
  explicit ReadyStep(std::function<std::optional<std::string>(Shell&, ReadyStep&)> step)
      : step_(std::move(step)) {}
  std::vector<std::string> log;
  std::thread worker;

  std::optional<std::string> on_ready(Shell& shell) override {
    log.push_back("ready");
    return step_(shell, *this);
  }
  bool invoke(Shell&, CommandCall call) override {
    log.push_back("invoke " + call.name);
    return false;
  }
  bool on_exit_requested(Shell&) override {
    log.push_back("exit requested");
    return false;
  }
  bool on_window_close_requested(Shell&, std::string_view) override {
    log.push_back("close requested");
    return false;
  }
  void on_menu_event(Shell&, std::string_view) override {}
  void on_final_exit(Shell&) override {
    log.push_back("final exit");
    final_exit = true;
    if (worker.joinable()) worker.join();
  }
  std::atomic<bool> final_exit{false};

 private:
  std::function<std::optional<std::string>(Shell&, ReadyStep&)> step_;
};

TEST_F(GtkShellTest, SetupErrorEndsTheRunBeforeThePageLoads) {
  ReadyStep core([](Shell&, ReadyStep&) { return std::optional<std::string>("no data folder"); });
  const ShellExit end = run_gtk_shell(core, page_options());
  EXPECT_EQ(end.code, 1);
  EXPECT_FALSE(end.restart);
  EXPECT_EQ(core.log, std::vector<std::string>{"ready"});
}

// The load is asked for before the setup, so the web process starts meanwhile, but nothing of the
// page is served until the setup has passed: a setup that runs the main loop (a dialog, say) sees
// the navigation start and no document, and the page's first command arrives after it.
TEST_F(GtkShellTest, ThePageIsServedOnlyOnceTheSetupHasPassed) {
  struct Loads {
    std::vector<std::string> seen;
    bool finished = false;
  } loads;
  GtkShell* gtk_shell = nullptr;
  ReadyStep core([&](Shell& shell, ReadyStep& self) -> std::optional<std::string> {
    gtk_shell = dynamic_cast<GtkShell*>(&shell);
    g_signal_connect(gtk_shell->web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* l = static_cast<Loads*>(data);
                       if (event == WEBKIT_LOAD_STARTED) l->seen.push_back("started");
                       if (event == WEBKIT_LOAD_COMMITTED) l->seen.push_back("committed");
                       if (event == WEBKIT_LOAD_FINISHED) l->finished = true;
                     }),
                     &loads);
    const auto spin_until = [](auto done, std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    };
    spin_until([&] { return !loads.seen.empty(); }, std::chrono::seconds(30));
    // Time for the web process to ask for the page; it is held, so no document commits.
    spin_until([] { return false; }, std::chrono::seconds(1));
    self.log.push_back("setup saw: " + (loads.seen.empty() ? std::string("nothing") : loads.seen.back()));
    return std::nullopt;
  });
  // Ends the run once the page has loaded and sent its first command (or after a minute).
  struct Ender {
    ReadyStep* core;
    GtkShell** shell;
    std::chrono::steady_clock::time_point deadline;
  } ender{&core, &gtk_shell, std::chrono::steady_clock::now() + std::chrono::seconds(60)};
  g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto* e = static_cast<Ender*>(data);
    if (!*e->shell) return G_SOURCE_CONTINUE;
    const auto& log = e->core->log;
    const bool sent = std::find(log.begin(), log.end(), "invoke app_info") != log.end();
    if (!sent && std::chrono::steady_clock::now() < e->deadline) return G_SOURCE_CONTINUE;
    (*e->shell)->request_exit(sent ? 0 : 99);
    return G_SOURCE_REMOVE;
  }, &ender);
  const ShellExit end = run_gtk_shell(core, page_options());
  EXPECT_EQ(end.code, 0);
  ASSERT_GE(core.log.size(), 3u);
  EXPECT_EQ(core.log[0], "ready");
  EXPECT_EQ(core.log[1], "setup saw: started");
  EXPECT_EQ(core.log[2], "invoke app_info");
  EXPECT_EQ(loads.seen, (std::vector<std::string>{"started", "committed"}));
}

// The menu bar above the page holds four submenus that the shell serves itself. About shows the
// name and version handed to the shell; Quit is the ordinary exit request, which ends the loop
// when the application lets it pass.
TEST_F(GtkShellTest, MenuShowsAboutAndQuitsThroughTheExitRequest) {
  std::vector<std::string> menu;
  std::string about = "no dialog", about_after;
  bool timed_out = false;
  guint guard = 0;
  ReadyStep core([&](Shell& shell, ReadyStep&) -> std::optional<std::string> {
    auto* gtk = dynamic_cast<GtkShell*>(&shell);
    guard = run_later(20000, [&, gtk] {
      guard = 0;
      timed_out = true;
      if (GtkWidget* window = gtk->window()) gtk_widget_destroy(window);
    });
    run_later(300, [&, gtk] {
      menu = describe_menu(gtk->menu_bar());
      choose(gtk->menu_bar(), "Help", "About Tessary");
      if (GtkAboutDialog* dialog = shown_about_dialog()) {
        about = std::string(gtk_about_dialog_get_program_name(dialog)) + " " +
                gtk_about_dialog_get_version(dialog);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
      }
      about_after = shown_about_dialog() ? "open" : "closed";
      choose(gtk->menu_bar(), "File", "Quit");
    });
    return std::nullopt;
  });
  GtkShellOptions options = page_options();
  options.version = "2.3.4-test";
  const ShellExit end = run_gtk_shell(core, options);
  if (guard) g_source_remove(guard);

  EXPECT_FALSE(timed_out) << "Quit did not end the loop";
  EXPECT_EQ(menu, (std::vector<std::string>{
                      "File: Close Window, Quit",
                      "Edit: Undo, Redo, Cut, Copy, Paste, Delete, Select All",
                      "Window: Minimize, Maximize, Close Window",
                      "Help: About Tessary",
                  }));
  EXPECT_EQ(about, "Tessary 2.3.4-test");
  EXPECT_EQ(about_after, "closed");
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restart);
  // The page may ask for app_info meanwhile; only the exit matters here.
  std::erase_if(core.log, [](const std::string& line) { return line.starts_with("invoke "); });
  EXPECT_EQ(core.log, (std::vector<std::string>{"ready", "exit requested", "final exit"}));
}

// A worker writes the clipboard (marshalled to the main thread, waiting for it) and then asks for
// a restart, which passes the exit request and ends the loop with the restart flag.
TEST_F(GtkShellTest, WorkerClipboardAndRestartRequest) {
  std::string clipboard, late_clipboard, late_emit;
  ReadyStep core([&](Shell& shell, ReadyStep& self) -> std::optional<std::string> {
    self.worker = std::thread([&shell, &self, &late_clipboard, &late_emit] {
      const bool written = shell.write_clipboard("copied \xE2\x80\xA6 text");
      self.log.push_back(written ? "clipboard written" : "clipboard failed");
      // Only web addresses go to the browser.
      for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-h", "https://a\nb"}) {
        if (shell.open_url(url)) self.log.push_back(std::string("opened ") + url);
      }
      shell.request_restart();
      // Once the loop has ended, calls from this thread are answered at once, so the final exit
      // can wait for it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!self.final_exit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      late_clipboard = shell.write_clipboard("late") ? "written" : "refused";
      late_emit = shell.emit("late", "null") ? "sent" : "refused";
    });
    return std::nullopt;
  });
  const ShellExit end = run_gtk_shell(core, page_options());
  if (GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) {
    if (gchar* text = gtk_clipboard_wait_for_text(board)) {
      clipboard = text;
      g_free(text);
    }
  }
  EXPECT_EQ(end.code, 0);
  EXPECT_TRUE(end.restart);
  EXPECT_EQ(core.log, (std::vector<std::string>{"ready", "clipboard written", "exit requested",
                                                "final exit"}));
  EXPECT_EQ(clipboard, "copied \xE2\x80\xA6 text");
  EXPECT_EQ(late_clipboard, "refused");
  EXPECT_EQ(late_emit, "refused");
}

}  // namespace
}  // namespace tessary::platform

namespace tessary::platform {
namespace {


TEST_F(GtkShellTest, FileDialogsFromAWorkerThread) {
  testing::TempDir folder;
  DialogAnswerer answerer{folder.path(), {}, 0, false};
  std::vector<std::string> answers;
  guint poller = 0;
  ReadyStep core([&](Shell& shell, ReadyStep& self) -> std::optional<std::string> {
    poller = g_timeout_add(100, DialogAnswerer::poll, &answerer);
    self.worker = std::thread([&shell, &answers] {
      FileDialog save{true, "Save SQL file", "query.sql", {{"SQL files", {"sql"}}}};
      auto saved = shell.file_dialog(save);
      answers.push_back(saved ? saved->string() : "cancelled");
      FileDialog open{false, "Open SQL file", "", {{"SQL files", {"sql"}}}};
      auto opened = shell.file_dialog(open);
      answers.push_back(opened ? opened->string() : "cancelled");
      shell.request_exit(0);
    });
    return std::nullopt;
  });
  const ShellExit end = run_gtk_shell(core, page_options());
  if (poller) g_source_remove(poller);
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(answerer.timed_out);
  EXPECT_EQ(answerer.seen,
            (std::vector<std::string>{
                R"(save dialog "Save SQL file" filter "SQL files" name "query.sql")",
                R"(open dialog "Open SQL file" filter "SQL files")"}));
  EXPECT_EQ(answers, (std::vector<std::string>{(folder.path() / "chosen.sql").string(),
                                               "cancelled"}));
}

}  // namespace
}  // namespace tessary::platform

#include "lib/app.hpp"
#include "lib/app_core.hpp"

namespace tessary::platform {
namespace {

// Once the workspace has loaded, the page arms the close watch and reports back. A held-back quit
// then reaches it as an event, which it acknowledges; a held-back close of the window reaches it
// too, and it closes the workspace for real.
const char* kClosingPageScript = R"JS((async () => {
  const t = window.__TESSARY__;
  await t.listen('workspace-close-requested', (e) => {
    if (e.payload === 'quit') t.invoke('probe_quit_seen', {});
    if (e.payload === 'window') t.invoke('workspace_close', {});
  });
  await t.invoke('workspace_watch_close', {});
  await t.invoke('probe_report', {});
})();)JS";

// The application core of build/bin/tessary behind the window, seen through a thin recorder:
// every event goes to the core unchanged, and the core's answers are logged.
class CoreInWindow : public ShellEvents {
 public:
  explicit CoreInWindow(ShellEvents& core) : core_(core) {}
  std::vector<std::string> log;
  std::string page_text;
  bool timed_out = false;
  bool screenshot_ok = false;
  std::string copied;

  std::optional<std::string> on_ready(Shell& shell) override {
    shell_ = dynamic_cast<GtkShell*>(&shell);
    watchdog_ = g_timeout_add_seconds(
        50,
        [](gpointer self) -> gboolean {
          auto* probe = static_cast<CoreInWindow*>(self);
          probe->timed_out = true;
          probe->watchdog_ = 0;
          // With the window gone the loop ends, whatever the core answers.
          if (GtkWidget* window = probe->shell_->window()) gtk_widget_destroy(window);
          return G_SOURCE_REMOVE;
        },
        this);
    auto error = core_.on_ready(shell);
    log.push_back(error ? "setup failed: " + *error : "ready");
    return error;
  }

  bool invoke(Shell& shell, CommandCall call) override {
    log.push_back("invoke " + call.name);
    if (call.name == "probe_report") {
      call.reply(true, "null");
      run_later(300, [this] { screenshot_copy_and_quit(); });
      return true;
    }
    if (call.name == "probe_quit_seen") {
      call.reply(true, "null");
      run_later(100, [this] { choose(shell_->menu_bar(), "File", "Close Window"); });
      return true;
    }
    const bool app_info = call.name == "app_info";
    const bool known = core_.invoke(shell, std::move(call));
    if (app_info) poll_page();
    return known;
  }

  bool on_exit_requested(Shell& shell) override {
    const bool held = core_.on_exit_requested(shell);
    log.push_back(held ? "exit held back" : "exit passed");
    return held;
  }

  bool on_window_close_requested(Shell& shell, std::string_view label) override {
    const bool held = core_.on_window_close_requested(shell, label);
    log.push_back("close " + std::string(label) + (held ? " held back" : " passed"));
    return held;
  }

  void on_menu_event(Shell& shell, std::string_view id) override { core_.on_menu_event(shell, id); }

  void on_final_exit(Shell& shell) override {
    log.push_back("final exit");
    if (watchdog_) g_source_remove(watchdog_);
    core_.on_final_exit(shell);
  }

 private:
  // Reads the page's reply box until the core's answer to app_info is shown there.
  void poll_page() {
    poll_reply_box(shell_, [this](const std::string& shown) {
      page_text = shown;
      webkit_web_view_evaluate_javascript(shell_->web_view(), kClosingPageScript, -1, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  // The window with its menu bar goes to a picture; the page's text is selected and copied through
  // the Edit menu; then File > Quit asks to exit.
  void screenshot_copy_and_quit() {
    GtkWidget* window = shell_->window();
    if (!window) return;
    GdkWindow* gdk = gtk_widget_get_window(window);
    const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height)) {
      const auto path = build_folder() / "tessary-window-screenshot.png";
      screenshot_ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
    choose(shell_->menu_bar(), "Edit", "Select All");
    choose(shell_->menu_bar(), "Edit", "Copy");
    run_later(300, [this] {
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, const gchar* text, gpointer self) {
            auto* probe = static_cast<CoreInWindow*>(self);
            probe->copied = text ? text : "";
            choose(probe->shell_->menu_bar(), "File", "Quit");
          },
          this);
    });
  }

  ShellEvents& core_;
  GtkShell* shell_ = nullptr;
  guint watchdog_ = 0;
};

TEST_F(GtkShellTest, ApplicationCoreAnswersThroughTheWindowAndClosesOnRequest) {
  setenv("TESSARY_VAULT", "file", 1);
  auto core = lib::make_app_core();
  CoreInWindow window(*core);
  const ShellExit end = run_gtk_shell(window, page_options());
  unsetenv("TESSARY_VAULT");

  EXPECT_FALSE(window.timed_out) << "the page did not finish within 50 seconds";
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restart);
  // The core's own answer, as the page shows it.
  EXPECT_NE(window.page_text.find("\"version\": \"1.0.9\""), std::string::npos) << window.page_text;
  EXPECT_NE(window.page_text.find("\"platform\": \"linux\""), std::string::npos) << window.page_text;
  // The setup hook opened the workspace in the data folder.
  EXPECT_TRUE(std::filesystem::exists(*home_ / "data" / "app.tessary.desktop" / "workspace.sqlite"));
  EXPECT_TRUE(window.screenshot_ok);
  // Edit > Select All and Edit > Copy ran in the page.
  EXPECT_NE(window.copied.find("1.0.9"), std::string::npos) << window.copied;
  // With the watch armed, File > Quit was held back and reached the page as "quit"; File > Close
  // Window was held back too, and the page answered it with workspace_close, whose exit request
  // then passed.
  EXPECT_EQ(window.log, (std::vector<std::string>{
                            "ready", "invoke app_info", "invoke workspace_watch_close",
                            "invoke probe_report", "exit held back", "invoke probe_quit_seen",
                            "close main held back", "invoke workspace_close", "exit passed",
                            "final exit"}));
}

}  // namespace
}  // namespace tessary::platform

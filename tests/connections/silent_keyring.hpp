// A Secret Service that never answers: a private D-Bus session bus on which this process owns
// org.freedesktop.secrets and drops every method call it receives, so a keyring client waits
// until its own D-Bus time-out, as it would for a keyring showing a prompt nobody answers.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tessary::testing {

class SilentSecretService {
 public:
  explicit SilentSecretService(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::string listen = "unix:path=" + (dir / "bus").string();
    const std::string cmd = "dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1 --address='" +
                            listen + "'";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) throw std::runtime_error("dbus-daemon did not start");
    char line[512];
    if (std::fgets(line, sizeof line, out)) address_ = trim(line);
    if (std::fgets(line, sizeof line, out)) daemon_pid_ = std::stoi(trim(line));
    ::pclose(out);
    if (address_.empty() || daemon_pid_ <= 0) throw std::runtime_error("dbus-daemon printed no address");
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) throw std::runtime_error(error ? error->message : "no bus connection");
    g_dbus_connection_add_filter(conn_, &SilentSecretService::drop_calls, this, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!owned) throw std::runtime_error(error ? error->message : "name not owned");
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    if (answer != 1) throw std::runtime_error("org.freedesktop.secrets is owned already");
  }
  ~SilentSecretService() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
  }
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  const std::string& address() const { return address_; }
  // Method calls received (and left unanswered) so far.
  int calls() const { return calls_.load(); }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer self) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      ++static_cast<SilentSecretService*>(self)->calls_;
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  std::string address_;
  int daemon_pid_ = -1;
  GDBusConnection* conn_ = nullptr;
  std::atomic<int> calls_{0};
};

}  // namespace tessary::testing

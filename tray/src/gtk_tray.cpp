#include "tray/gtk_tray.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "qm/run/panic.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/process.hpp"
#include "tray/controller.hpp"
#include "tray/desktop.hpp"
#include "tray/icons.hpp"
#include "tray/tray_log.hpp"
#include "tray/workers.hpp"

namespace qm::tray {

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------------------------------ panel indicator

// The indicator's C interface, declared here so the build needs no development package of it.
using IndicatorNew = void* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(void* self, int status);
using IndicatorSetMenu = void (*)(void* self, GtkMenu* menu);
using IndicatorSetIconFull = void (*)(void* self, const char* icon_name, const char* icon_desc);
using IndicatorSetIconThemePath = void (*)(void* self, const char* path);
using IndicatorSetTitle = void (*)(void* self, const char* title);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct IndicatorLibrary {
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
  IndicatorSetIconThemePath set_icon_theme_path = nullptr;
  IndicatorSetTitle set_title = nullptr;  // optional
};

template <class Fn>
Fn symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

std::optional<IndicatorLibrary> load_indicator() {
  for (const char* name : kIndicatorLibraries) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    IndicatorLibrary lib;
    lib.create = symbol<IndicatorNew>(handle, "app_indicator_new");
    lib.set_status = symbol<IndicatorSetStatus>(handle, "app_indicator_set_status");
    lib.set_menu = symbol<IndicatorSetMenu>(handle, "app_indicator_set_menu");
    lib.set_icon_full = symbol<IndicatorSetIconFull>(handle, "app_indicator_set_icon_full");
    lib.set_icon_theme_path = symbol<IndicatorSetIconThemePath>(handle, "app_indicator_set_icon_theme_path");
    lib.set_title = symbol<IndicatorSetTitle>(handle, "app_indicator_set_title");
    if (lib.create && lib.set_status && lib.set_menu && lib.set_icon_full && lib.set_icon_theme_path) return lib;
    ::dlclose(handle);
  }
  return std::nullopt;
}

// ----------------------------------------------------------------------------------------------------- icons

Status decode_icon(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return fail(Error("no PNG loader").context("Failed to decode embedded PNG"));
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  std::optional<std::string> problem;
  if (!ok) {
    problem = err != nullptr ? err->message : "PNG decoding failed";
  } else {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf == nullptr || gdk_pixbuf_get_width(pixbuf) != 32 || gdk_pixbuf_get_height(pixbuf) != 32 ||
        !gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
      problem = "not a 32x32 8-bit RGBA image";
    }
  }
  if (err != nullptr) g_error_free(err);
  g_object_unref(loader);
  if (problem) return fail(Error(*problem).context("Failed to decode embedded PNG"));
  return {};
}

// A private folder (0700) with the three icons as files, which is how the indicator takes them.
Result<fs::path> write_icon_theme() {
  std::string templ = (fs::path(g_get_tmp_dir()) / "quillmarch-tray-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return fail_last_os();
  const fs::path dir = templ;
  for (TrayIcon icon : {TrayIcon::Normal, TrayIcon::Degraded, TrayIcon::Impaired}) {
    QM_TRY(write_file(dir / (std::string(icon_name(icon)) + ".png"), icon_png(icon)));
  }
  return dir;
}

// ------------------------------------------------------------------------------------------------- adapter

class GtkTray;

struct ItemBinding {
  GtkTray* tray;
  ItemId id;
};

// Posted events travel to the main loop as heap copies.
struct PostedEvent {
  GtkTray* tray;
  UserEvent event;
};

class GtkTray final : public TrayPlatform {
 public:
  GtkTray(IndicatorLibrary lib, fs::path icon_dir, const std::string& dashboard_url)
      : lib_(lib), icon_dir_(std::move(icon_dir)), controller_(*this, dashboard_url) {}

  Status start() {
    QM_TRY_ASSIGN(GtkWidget * menu, build_widgets(controller_.ui()));
    indicator_ = create_indicator();
    if (indicator_ == nullptr) {
      g_object_unref(menu);
      return fail("the panel indicator could not be created");
    }
    install_menu(menu);
    watch_panel();
    watch_end_signals();
    spawn_status_poller(proxy());
    controller_.start();
    return {};
  }

  int exit_code() const { return exit_code_; }
  // The signal that ended the loop, or 0.
  int end_signal() const { return end_signal_; }
  const fs::path& icon_dir() const { return icon_dir_; }

  // --- TrayPlatform
  Clock::time_point now() override { return Clock::now(); }

  Status set_icon(TrayIcon icon) override {
    icon_ = icon;
    lib_.set_icon_full(indicator_, std::string(icon_name(icon)).c_str(), "QuillMarch Agent");
    return {};
  }

  void set_tooltip(const std::string&) override {}  // the panel indicator has no tooltip

  Status set_menu(const MenuModel& model) override {
    QM_TRY_ASSIGN(GtkWidget * menu, build_widgets(model));
    install_menu(menu);
    return {};
  }

  void set_enabled(MenuRole role, bool enabled) override {
    if (auto it = widgets_.find(role); it != widgets_.end()) {
      const Quiet quiet(*this);
      gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
    }
  }

  void set_checked(MenuRole role, bool checked) override {
    if (auto it = widgets_.find(role); it != widgets_.end() && GTK_IS_CHECK_MENU_ITEM(it->second)) {
      const Quiet quiet(*this);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked ? TRUE : FALSE);
    }
  }

  void start_command(const AgentCommand& command) override { spawn_command(proxy(), command); }

  std::string open_url(const std::string& url) override { return result_debug(open_url_with_desktop(url)); }

  Status set_clipboard_text(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return fail("the clipboard is not available");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
  }

  void log(const std::string& line) override { log_line(line); }

  void restart_self() override { (void)start_own_executable(); }

  // --- events
  void on_activate(ItemId id) {
    if (quiet_ > 0) return;  // a programmatic change, not the user's
    controller_.push_menu_event(id);
    dispatch(std::nullopt);
  }

  void dispatch(const std::optional<UserEvent>& event) {
    if (ending_) return;
    std::optional<int> code;
    try {
      code = controller_.handle(event);
    } catch (...) {
      report_panic("main", std::current_exception());
      exit_now(kPanicExitStatus);
    }
    if (code) {
      ending_ = true;
      exit_code_ = *code;
      gtk_main_quit();
    }
  }

 private:
  // Marks programmatic item changes, so the "activate" they emit is not taken for a click.
  struct Quiet {
    explicit Quiet(GtkTray& t) : tray(t) { ++tray.quiet_; }
    ~Quiet() { --tray.quiet_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
    GtkTray& tray;
  };

  std::function<bool(UserEvent)> proxy() {
    return [this](UserEvent event) {
      auto* posted = new PostedEvent{this, std::move(event)};
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            std::unique_ptr<PostedEvent> p(static_cast<PostedEvent*>(data));
            p->tray->dispatch(p->event);
            return G_SOURCE_REMOVE;
          },
          posted, nullptr);
      return true;
    };
  }

  Result<GtkWidget*> build_widgets(const MenuModel& model) {
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return fail("the menu could not be created");
    g_object_ref_sink(menu);
    std::map<MenuRole, GtkWidget*> widgets;
    const Quiet quiet(*this);
    for (const MenuEntry& e : model.entries) {
      GtkWidget* item = nullptr;
      if (e.separator) {
        item = gtk_separator_menu_item_new();
      } else if (e.check_item) {
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked ? TRUE : FALSE);
      } else {
        item = gtk_menu_item_new_with_label(e.text.c_str());
      }
      if (item == nullptr) {
        g_object_unref(menu);
        return fail("a menu item could not be created");
      }
      if (!e.separator) {
        gtk_widget_set_sensitive(item, e.enabled ? TRUE : FALSE);
        auto* binding = new ItemBinding{this, e.id};
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* b = static_cast<ItemBinding*>(data);
              b->tray->on_activate(b->id);
            }),
            binding, [](gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); },
            static_cast<GConnectFlags>(0));
        widgets[e.role] = item;
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    pending_widgets_ = std::move(widgets);
    return menu;
  }

  void* create_indicator() {
    void* indicator = lib_.create("quillmarch-tray", std::string(icon_name(icon_)).c_str(), kCategoryApplicationStatus);
    if (indicator == nullptr) return nullptr;
    lib_.set_icon_theme_path(indicator, icon_dir_.c_str());
    lib_.set_icon_full(indicator, std::string(icon_name(icon_)).c_str(), "QuillMarch Agent");
    if (lib_.set_title != nullptr) lib_.set_title(indicator, "QuillMarch Agent");
    follow_registration(indicator);
    lib_.set_status(indicator, kStatusActive);
    return indicator;
  }

  // The end of a desktop session ends its programs with SIGTERM or SIGHUP (SIGINT from a terminal): the loop ends
  // so that run_tray removes the icon folder before the process ends by that signal. A signal ignored at start
  // (nohup) stays ignored.
  void watch_end_signals() {
    for (auto& watch : end_signals_) {
      struct sigaction current {};
      if (::sigaction(watch.sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      watch.tray = this;
      g_unix_signal_add(
          watch.sig,
          [](gpointer data) -> gboolean {
            auto* w = static_cast<EndSignal*>(data);
            w->tray->end_by_signal(w->sig);
            return G_SOURCE_REMOVE;
          },
          &watch);
    }
  }

  void end_by_signal(int sig) {
    if (ending_) return;
    ending_ = true;
    end_signal_ = sig;
    gtk_main_quit();
  }

  // The indicator library can lose its registration with the panel: when it learns that the panel exists before its
  // own bus connection is ready it never registers, and an unanswered registration is not sent again. So while a
  // panel is on the session bus and the item has not been registered with it for a while, the indicator is made
  // anew (same icon, same menu); each renewal doubles the wait before the next one.
  void watch_panel() {
    panel_watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<GtkTray*>(self)->panel_ = true; },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<GtkTray*>(self)->panel_ = false; }, this,
        nullptr);
    g_timeout_add_seconds(
        kPanelCheckSeconds,
        [](gpointer self) -> gboolean { return static_cast<GtkTray*>(self)->check_panel() ? TRUE : FALSE; }, this);
  }

  void follow_registration(void* indicator) {
    registered_ = false;
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(+[](void*, gboolean connected, gpointer self) {
                       static_cast<GtkTray*>(self)->registered_ = connected != FALSE;
                     }),
                     this);
  }

  // True while checks should go on.
  bool check_panel() {
    if (ending_) return false;
    if (registered_ || !panel_) {
      unregistered_checks_ = 0;
      return true;
    }
    if (++unregistered_checks_ < checks_before_renewal_) return true;
    unregistered_checks_ = 0;
    checks_before_renewal_ = std::min(checks_before_renewal_ * 2, kMaxChecksBeforeRenewal);
    // The new indicator gets a menu of its own, a copy of the current one (items as they are now, same ids): the
    // menu widgets of the old one keep its bus objects' data.
    auto menu = build_widgets(controller_.ui());
    if (!menu) return true;
    copy_item_states();
    void* renewed = create_indicator();
    if (renewed == nullptr) {
      pending_widgets_.clear();
      g_object_unref(*menu);
      return false;
    }
    // The old indicator lets go of its bus objects before the new one exports its own; a library call still
    // pending may hold a reference to it, so it is disposed explicitly.
    g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
    indicator_ = renewed;
    install_menu(*menu);
    log_line("[tray] panel item not registered: indicator created again");
    return true;
  }

  // In-place changes (enabled, checked) of the shown items, carried over to the items just built.
  void copy_item_states() {
    const Quiet quiet(*this);
    for (auto& [role, widget] : pending_widgets_) {
      auto it = widgets_.find(role);
      if (it == widgets_.end()) continue;
      gtk_widget_set_sensitive(widget, gtk_widget_get_sensitive(it->second));
      if (GTK_IS_CHECK_MENU_ITEM(widget) && GTK_IS_CHECK_MENU_ITEM(it->second)) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget),
                                       gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second)));
      }
    }
  }

  void install_menu(GtkWidget* menu) {
    lib_.set_menu(indicator_, GTK_MENU(menu));
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = menu;
    widgets_ = std::move(pending_widgets_);
  }

  IndicatorLibrary lib_;
  fs::path icon_dir_;
  TrayController controller_;
  void* indicator_ = nullptr;
  TrayIcon icon_ = TrayIcon::Normal;
  guint panel_watch_ = 0;
  bool panel_ = false;       // a panel is on the session bus
  bool registered_ = false;  // the indicator is registered with it
  int unregistered_checks_ = 0;
  int checks_before_renewal_ = 5;
  static constexpr guint kPanelCheckSeconds = 2;
  static constexpr int kMaxChecksBeforeRenewal = 150;
  GtkWidget* menu_ = nullptr;
  std::map<MenuRole, GtkWidget*> widgets_;
  std::map<MenuRole, GtkWidget*> pending_widgets_;
  int quiet_ = 0;
  bool ending_ = false;
  int exit_code_ = 0;
  struct EndSignal {
    int sig;
    GtkTray* tray = nullptr;
  };
  std::array<EndSignal, 3> end_signals_{{{SIGTERM}, {SIGHUP}, {SIGINT}}};
  int end_signal_ = 0;
};

// Ends the process by `sig` with its default action, as if no handler had been installed.
[[noreturn]] void end_by_default_action(int sig) {
  std::fflush(nullptr);
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(sig);
  exit_now(128 + sig);
}

}  // namespace

Status run_tray(const std::string& dashboard_url) {
  // 1-2. The toolkit; without a display there is no tray.
  if (!gtk_init_check(nullptr, nullptr)) panic("Failed to initialize gtk backend!");

  // 3. Icons.
  for (TrayIcon icon : {TrayIcon::Normal, TrayIcon::Degraded, TrayIcon::Impaired}) QM_TRY(decode_icon(icon_png(icon)));

  // 4-5. Menu and tray icon.
  auto lib = load_indicator();
  if (!lib) panic("Failed to load ayatana-appindicator3 or appindicator3 dynamic library");
  QM_TRY_ASSIGN(fs::path icon_dir, write_icon_theme());
  auto tray = std::make_unique<GtkTray>(*lib, icon_dir, dashboard_url);
  if (auto started = tray->start(); !started) {
    std::error_code ec;
    fs::remove_all(icon_dir, ec);
    return started;
  }

  // 6-8. The loop; it ends through the handler or an ending signal.
  gtk_main();
  std::error_code ec;
  fs::remove_all(tray->icon_dir(), ec);
  if (tray->end_signal() != 0) end_by_default_action(tray->end_signal());
  exit_now(tray->exit_code());
}

}  // namespace qm::tray

/*
 * Runs the desktop shell: a GTK window whose WebKit view shows the embedded front end, and an app
 * indicator for the tray. Start-up settles the single-instance question, initialises GTK, builds
 * the services and queues the window and setup work, which the event loop then carries out until
 * request_exit ends it. Messages from the page arrive in on_script_message and are answered as
 * JSON text, while native events reach the page through deliver as evaluated JavaScript. GTK and
 * WebKit objects are handled on the main thread, so calls that may come from elsewhere pass their
 * work through post_main.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app.hpp"
#include "commands/router.hpp"
#include "shell/app_handle.hpp"
#include "shell/assets.hpp"
#include "shell/icons.hpp"
#include "shell/manifest.hpp"
#include "shell/quit.hpp"
#include "shell/request.hpp"
#include "shell/shell_commands.hpp"
#include "shell/tray_icon.hpp"
#include "shell/window_pages.hpp"
#include "tray/menu.hpp"
#include "utils/fd.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/single_instance.hpp"

namespace zentor::shell::gtk {
namespace {

constexpr std::string_view kTarget = "zentor_lib";
constexpr const char* kScheme = "zentor";
constexpr const char* kMessageHandler = "zentor";
constexpr const char* kIndicatorId = "zentor";
constexpr const char* kItemIdKey = "zentor-item-id";

// The bridge script of the front end (ui/src/host/), installed before any page
// script: the page's one door to the native side. Replies travel as JSON text
// {"ok":VALUE} or {"err":"TEXT"}; events come back through
// window.__ZENTOR_EMIT__. Empty in a build that embeds only the placeholder page.
std::string bridge_script() {
  const EmbeddedAsset* asset = find_embedded_asset(kBridgeScriptPath);
  if (!asset) return {};
  // A failed decompression also gives an empty script rather than an error, so the window still
  // loads its page, only without the bridge.
  auto text = decompress_asset(*asset);
  return text ? std::move(*text) : std::string();
}

// The menu pointer is kept beside the indicator so that set_tray_menu can destroy the old menu
// once its replacement is in place.
struct GtkTray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

class GtkShell;
GtkShell* g_shell = nullptr;

// The tray icons as the indicator shows them. The in-memory tray it extends
// keeps what each icon holds and routes the clicks of enabled items; this class
// only draws that state.
class IndicatorTray final : public tray::MemoryTray {
 public:
  explicit IndicatorTray(host::Host& host) : MemoryTray(host) {}

  std::expected<void, std::string> create_tray(tray::TrayIcon spec) override {
    // These copies are taken first because the spec is moved into the in-memory tray before the
    // indicator is built from them.
    std::string id = spec.id;
    auto icon_image = spec.image;
    auto tooltip = spec.tooltip;
    auto menu_copy = spec.menu;
    if (auto recorded = MemoryTray::create_tray(std::move(spec)); !recorded) return recorded;
    // The images must be on disk before image_file is called, since it builds its paths from the
    // folder recorded here.
    auto dir = write_tray_images();
    if (!dir) return std::unexpected(dir.error());
    GtkTray tray;
    tray.indicator = app_indicator_new(kIndicatorId, image_file(icon_image).c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (tray.indicator == nullptr) return std::unexpected(std::string("Failed to create the tray icon"));
    app_indicator_set_icon_full(tray.indicator, image_file(icon_image).c_str(), tooltip.c_str());
    app_indicator_set_title(tray.indicator, tooltip.c_str());
    tray.menu = build_menu(id, menu_copy);
    app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
    // A new indicator is passive, which means hidden; this is the call that makes it appear.
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_[id] = tray;
    return {};
  }

  std::expected<void, std::string> set_tray_image(std::string_view id, tray::TrayImage image) override {
    auto it = trays_.find(std::string(id));
    // An unknown id is refused before the in-memory tray is asked to record anything.
    if (it == trays_.end()) return std::unexpected(std::string("Tray icon not found"));
    if (auto recorded = MemoryTray::set_tray_image(id, image); !recorded) return recorded;
    // This call replaces the description along with the icon, so the fixed text is passed again
    // each time.
    app_indicator_set_icon_full(it->second.indicator, image_file(image).c_str(), kTrayTooltipText);
    return {};
  }

  std::expected<void, std::string> set_tray_menu(std::string_view id, const tray::Menu& menu) override {
    auto it = trays_.find(std::string(id));
    if (it == trays_.end()) return std::unexpected(std::string("Tray icon not found"));
    if (auto recorded = MemoryTray::set_tray_menu(id, menu); !recorded) return recorded;
    // The new menu is complete before the indicator is switched over, so the indicator is never
    // left with a half-built one.
    GtkWidget* fresh = build_menu(std::string(id), menu);
    GtkWidget* old = it->second.menu;
    // The indicator drops its own reference to the old menu; ours keeps it
    // alive until it is destroyed here.
    if (old != nullptr) g_object_ref(old);
    app_indicator_set_menu(it->second.indicator, GTK_MENU(fresh));
    if (old != nullptr) {
      gtk_widget_destroy(old);
      g_object_unref(old);
    }
    it->second.menu = fresh;
    return {};
  }

 private:
  static constexpr const char* kTrayTooltipText = "Zentor";

  // Used both for writing the files and for finding them, so the two names cannot drift apart.
  static const char* image_name(tray::TrayImage image) {
    return image == tray::TrayImage::Connected ? "zentor-tray-connected" : "zentor-tray-disconnected";
  }

  // The indicator takes icons as files: both images are written as PNG files
  // once, and named by absolute path (the indicator's own theme-folder lookup
  // reads past the end of the theme's search path).
  std::string image_file(tray::TrayImage image) const {
    return (std::filesystem::path(tray_image_dir_) / (std::string(image_name(image)) + ".png")).string();
  }

  // Writes both images on the first successful call and returns the remembered folder afterwards.
  // The folder is recorded only once both saves have worked, so after a failure the next call
  // tries again.
  std::expected<std::string, std::string> write_tray_images() {
    if (!tray_image_dir_.empty()) return tray_image_dir_;
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "com.zentor.app" / "tray";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create the tray icon folder: {}", ec.message()));
    for (auto image : {tray::TrayImage::Disconnected, tray::TrayImage::Connected}) {
      const auto& pixels = image == tray::TrayImage::Connected ? icons::connected() : icons::disconnected();
      // The pixbuf wraps the icon's pixels without copying them, at four bytes per pixel and kSize
      // * 4 bytes per row. It is released in the same pass, right after the save.
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icons::kSize,
                                                   icons::kSize, icons::kSize * 4, nullptr, nullptr);
      auto file = dir / (std::string(image_name(image)) + ".png");
      GError* error = nullptr;
      gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
      g_object_unref(pixbuf);
      if (!saved) {
        // The message belongs to the GError, so it is copied before the error is freed.
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected(fmt::format("Failed to write the tray image: {}", text));
      }
    }
    tray_image_dir_ = dir.string();
    return tray_image_dir_;
  }

  GtkWidget* build_menu(const std::string& tray_id, const tray::Menu& menu) {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& entry : menu) gtk_menu_shell_append(GTK_MENU_SHELL(widget), build_entry(tray_id, entry));
    // GTK 3 widgets start hidden, so the whole tree is shown once its entries have been added.
    gtk_widget_show_all(widget);
    return widget;
  }

  // Builds one menu item, calling itself for the children of a submenu, so menus can nest to any
  // depth. The tray id is handed down unchanged, which lets a click deep inside a submenu still
  // name its icon. A separator returns early and gets neither a sensitivity setting nor a handler.
  GtkWidget* build_entry(const std::string& tray_id, const tray::MenuEntry& entry) {
    using Kind = tray::MenuEntry::Kind;
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case Kind::Separator: return gtk_separator_menu_item_new();
      case Kind::Submenu: {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        for (const auto& child : entry.entries) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_entry(tray_id, child));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        break;
      }
      case Kind::Check:
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case Kind::Item: item = gtk_menu_item_new_with_label(entry.text.c_str()); break;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    // Only these two kinds report clicks. Their ids are copied because the menu description may be
    // gone by the time of a click; GLib frees the copies along with the item.
    if (entry.kind == Kind::Item || entry.kind == Kind::Check) {
      // Connected after the check state is set, so only a user's click reports.
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_object_set_data_full(G_OBJECT(item), "zentor-tray-id", g_strdup(tray_id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), this);
    }
    return item;
  }

  static void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    const char* tray_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zentor-tray-id"));
    if (id == nullptr || tray_id == nullptr) return;
    // A real click takes the same call that simulated clicks on the in-memory tray use, so both
    // are routed alike.
    self->click_tray_item(tray_id, id);
  }

  // Keyed by icon id. An entry is added only after its indicator and menu exist, so an entry that
  // is found has both pointers set.
  std::map<std::string, GtkTray> trays_;
  std::string tray_image_dir_;
};

// The application handle of the desktop. window_ and view_ are plain pointers for the main thread
// to use, while window_created_ and exit_status_ are atomic because show_main_window and
// request_exit touch them directly on the caller's thread.
class GtkShell final : public AppHandle {
 public:
  // The base class is constructed before tray_, so AppHandle may only store the reference; using
  // the tray in its constructor would reach an object not yet built.
  GtkShell() : AppHandle(tray_), tray_(*this) {}

  // Queues a function for the GTK main loop and returns at once; the queue accepts sources from
  // any thread. The function is moved to the heap because GLib carries just one pointer, and the
  // destroy callback deletes it even if the source is dropped without running. Functions posted
  // this way share one priority, so they run in the order they were posted.
  void post_main(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Makes the source run once; keeping it would repeat the function on each turn of the
          // loop.
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool show_main_window() override {
    // The atomic flag gives an immediate answer on any thread. The true returned below means that
    // the request was queued, not that the window is visible yet.
    if (!window_created_) return false;
    post_main([this] {
      if (window_ == nullptr) return;
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
    return true;
  }

  void request_exit(int status) override {
    // Stored before the quit is posted, so the status is in place when gtk_main returns and run
    // reads it.
    exit_status_ = status;
    post_main([] { gtk_main_quit(); });
  }

  // The window "main" and its web view; called once the event loop runs.
  void create_window(const manifest::Manifest& m) {
    const auto& w = m.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, w.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
    const auto& icon = icons::window_icon();
    // The pixels are wrapped, not copied, and the window keeps the pixbuf, so the pixel data must
    // outlive the window. The window takes its own reference, which is why ours can be dropped
    // below.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, icons::kSize, icons::kSize,
                                                 icons::kSize * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);

    WebKitWebContext* context = webkit_web_context_get_default();
    // The scheme needs its handler before the page is loaded further down, since even the first
    // request goes through serve_request.
    webkit_web_context_register_uri_scheme(context, kScheme, serve_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The page is then treated as secure content, and the CORS setting lets requests made in CORS
    // mode, as for module scripts and fonts, use the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start so that the bridge exists before the page's own scripts run, and
    // into the top frame only, so embedded frames do not receive it.
    WebKitUserScript* bridge = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // The detail after "::" has to equal kMessageHandler. Connecting before the handler is
    // registered means that no message can arrive while nothing is listening.
    g_signal_connect(content, "script-message-with-reply-received::zentor", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

    // The page is a small flat interface that software drawing paints at once:
    // without acceleration the web process never loads a GL driver, which
    // would cost tens of megabytes of memory for nothing.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
    // The view holds its own reference to the settings, so the local one is given up.
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(on_create_view), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, page_uri(w.url).c_str());
    gtk_widget_show_all(window_);
    if (w.focus) gtk_window_present(GTK_WINDOW(window_));
    // Set last, so show_main_window on another thread answers false until both the window and its
    // view are in place.
    window_created_ = true;
  }

  // Makes a close request of the window hide it instead.
  bool hook_main_window() {
    if (window_ == nullptr) return false;
    // TRUE stops GTK's default reaction, which would destroy the window. window_ therefore stays
    // valid and show_main_window can bring the same window back with its page intact.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(widget);
                       return TRUE;
                     }),
                     nullptr);
    return true;
  }

  int exit_status() const { return exit_status_; }

  // The program's services, given once before the event loop runs.
  void use_services(core::Services& services) { services_ = &services; }

 protected:
  void deliver(std::string_view event, const nlohmann::json& payload) override {
    // Both arguments are written as JSON, which also quotes the event name:
    // "connection-state-changed" with the payload "Connected" becomes a call with two string
    // literals. Invalid UTF-8 is replaced instead of throwing, and the guard before "&&" skips the
    // call on a page without the bridge. The text is built on the emitting thread, so only a
    // finished string crosses to the main thread.
    std::string script = fmt::format(
        "window.__ZENTOR_EMIT__ && window.__ZENTOR_EMIT__({}, {});",
        nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    post_main([this, script = std::move(script)] {
      // An event that gets here before the view exists is dropped, not kept for later.
      if (view_ == nullptr) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

 private:
  static std::string page_uri(const std::string& page) { return fmt::format("{}://app/{}", kScheme, page); }

  static void serve_request(WebKitURISchemeRequest* request, gpointer) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    auto page = find_page(raw_path ? raw_path : "/");
    if (!page) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", raw_path ? raw_path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Copies the body, because WebKit may read the stream after this function has returned and the
    // page object is gone.
    GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
    webkit_uri_scheme_response_set_content_type(response, page->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page->mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", page->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so they are not released below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the embedded front end is shown in the window: navigation elsewhere
  // and new windows are refused (links open through "shell:open_url").
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Other decisions, such as those about a response, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    // A new-window request fails the first test and is refused even for an address inside the
    // front end.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(std::string(kScheme) + "://app/")) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // Returning null tells WebKit that no view will be made for the new window the page asked for.
  static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // One invoke of the bridge. The reply is sent on the main thread, whichever
  // thread the command answered on.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string request_text;
    // A message that is not a string leaves the text empty and still goes through parse_request
    // like any other.
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      request_text = text ? text : "";
      g_free(text);
    }
    // The answer may come after this handler has returned, so the reply and the context are each
    // held by an extra reference, which the posted function releases once the value is delivered.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    // Shared by every copy of send, so the answers to one request are counted together.
    auto answer = std::make_shared<std::atomic<bool>>(false);
    auto send = [self, reply, context, answer](commands::Reply r) {
      // Only the first answer passes. A second one would use references that the first has already
      // released.
      if (answer->exchange(true)) return;
      std::string text = commands::reply_line(json::Ordered::object(), std::move(r));
      self->post_main([reply, context, text = std::move(text)] {
        JSCValue* result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };

    auto request = parse_request(request_text);
    if (!request) {
      send(std::unexpected(std::move(request.error().message)));
      // TRUE tells WebKit that the message has been taken care of; here the parse error is the
      // reply.
      return TRUE;
    }
    const std::string& name = request->name;
    json::Ordered& args = request->args;
    log::debug(kTarget, "Command {} invoked from the window", name);
    // Shell commands return their reply directly, while the rest receive send and may call it
    // later. Moving args out leaves name valid, as it refers to a separate field of the request.
    if (is_shell_command(name)) {
      send(invoke_shell_command(name, args, *self, *self->services_->seams.runner));
    } else {
      commands::invoke(name, std::move(args), *self, *self->services_, send);
    }
    return TRUE;
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> window_created_{false};
  std::atomic<int> exit_status_{0};
  IndicatorTray tray_;
  core::Services* services_ = nullptr;
};

// The page draws without GL (see create_window), yet GDK's GLX probe at display
// opening and WebKit's DMA-BUF renderer would still initialise the GL driver and
// touch more of its compiler, in this process and the web process: a few
// megabytes of memory and start-up time for nothing. Both are turned off before
// GTK and WebKit start. (WebKit still opens an EGL display of its own, which it
// cannot run without.) A value the user set is kept.
void prepare_drawing_environment() {
  setenv("GDK_GL", "disable", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

void run(int argc, char** argv) {
  app::start_process(app::LogFallback::Stdout);

  std::optional<single_instance::ShowReceiver> show_requests;
  std::unique_ptr<single_instance::Listener> listener;  // kept until the process ends
  auto outcome = single_instance::ensure_single_instance();
  // _Exit runs no destructors or exit handlers; neither GTK nor the services have been started at
  // this point.
  if (std::holds_alternative<single_instance::AlreadyRunning>(outcome)) std::_Exit(0);
  if (auto* refused = std::get_if<single_instance::Refused>(&outcome)) {
    log::error(kTarget, "{}", refused->message);
    std::string line = refused->message + "\n";
    (void)write_all(STDERR_FILENO, line);
    std::_Exit(1);
  }
  // A failed check does not stop the program. It takes its receiver from never() instead, so
  // show_requests holds a value on both paths.
  if (auto* failed = std::get_if<single_instance::Failed>(&outcome)) {
    log::warn(kTarget, "Single-instance check failed ({}), continuing anyway", failed->message);
    show_requests = single_instance::ShowReceiver::never();
  } else {
    auto& primary = std::get<single_instance::Primary>(outcome);
    show_requests = std::move(primary.requests);
    listener = std::move(primary.listener);
  }

  prepare_drawing_environment();
  if (!gtk_init_check(&argc, &argv)) {
    log::fatal("error while running the application: failed to initialise GTK (no display)");
  }
  auto* shell = new GtkShell();  // lives until the process ends
  g_shell = shell;
  auto& services = app::build_services(*shell);
  // Must happen before the loop runs, because on_script_message dereferences services_ without a
  // null test.
  shell->use_services(services);
  app::build_context();

  // Carries the setup arguments into the idle callback, which captures nothing and receives a
  // single pointer.
  struct Ready {
    GtkShell* shell;
    core::Services* services;
    std::optional<single_instance::ShowReceiver> show_requests;
  };
  auto* ready = new Ready{shell, &services, std::move(show_requests)};
  // The high priority puts window creation and setup ahead of anything that building the services
  // may have queued through post_main.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Ready*>(data);
        // The window comes before setup_app because hook_main_window reports false while window_
        // is null.
        r->shell->create_window(manifest::current());
        app::DesktopSetup desktop;
        desktop.show_requests = std::move(r->show_requests);
        desktop.startup_cleanup = true;
        desktop.read_servers_ahead = true;
        desktop.hook_main_window = [shell = r->shell] { return shell->hook_main_window(); };
        if (auto setup = app::setup_app(*r->shell, *r->services, std::move(desktop)); !setup) {
          log::fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}", setup.error()));
        }
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer data) { delete static_cast<Ready*>(data); });

  // A log-out or a Ctrl-C quits as the tray's Quit does, so that the desktop is
  // not left pointing at a dead proxy port.
  auto watching = quit_on_signals(*shell, services);
  if (!watching) log::warn(kTarget, "Quit signals are not handled: {}", watching.error());
  gtk_main();

  // Reached once the posted gtk_main_quit has ended the loop; the status is the one request_exit
  // stored, or 0 if it stored none.
  end_process_once(shell->exit_status(), [shell, &services] { app::on_exit(*shell, services); });
}

}  // namespace zentor::shell::gtk

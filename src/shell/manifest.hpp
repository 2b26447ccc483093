// The window shell's manifest: the program's identity, its one window, the
// window's content security policy, the companion executables and the access
// list of the shell's own commands. Written in manifest/ (app.json,
// access.json) and compiled in as text; nothing is read from a file at run time.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentor::manifest {

// The built-in texts of manifest/app.json and manifest/access.json.
std::string_view app_source();
std::string_view access_source();

struct Identity {
  std::string product_name;  // "Zentor"
  std::string version;       // "0.2.0"
  std::string identifier;    // "com.zentor.app"
  std::string description;
  std::string package_name;
  std::vector<std::string> authors;
};

// The one window, created when the event loop is ready. Settings not listed are
// the shell's defaults.
struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // the page of the embedded front end
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
};

// One directive of the content security policy with its sources, in order.
using CspDirective = std::pair<std::string, std::vector<std::string>>;

// Which of the shell's own commands (module, command) the front end may call.
// A module's catalogue lists its commands and its default set; a grant gives
// windows permission sets: "core:default" (the default sets of every module
// that is not a plugin) or "{module}:default".
class AccessList {
 public:
  struct Module {
    bool plugin = false;
    std::vector<std::string> commands;
    std::set<std::string> defaults;
  };

  // True when a grant covering the window allows that command of that module
  // to local content. Unknown modules and commands are refused.
  bool allows(std::string_view window, std::string_view module, std::string_view command) const;
  // Every (module, command) allowed to the window, sorted.
  std::vector<std::pair<std::string, std::string>> allowed(std::string_view window) const;

  std::map<std::string, Module, std::less<>> modules;
  struct Grant {
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
  };
  std::vector<Grant> grants;
};

struct Manifest {
  Identity identity;
  WindowConfig window;
  std::vector<CspDirective> csp;
  std::vector<std::string> external_bins;
  bool shell_open = false;  // the shell plugin may open links with the system's handler
  AccessList access;
};

// Reads the built-in data. Fails only on broken built-in data, with the reader's
// text; the start-up treats that as fatal.
std::expected<Manifest, std::string> build_manifest();

// The manifest of this process, once the start-up has built it (the desktop
// shell builds it on its context thread; everyone else on first use). Aborts
// the process on broken built-in data, which a test catches long before.
const Manifest& current();

// The policy as one header value: directives joined by "; ", sources by " ".
// The digests (each as "'sha256-…'") of start-up scripts that the shell puts
// into an HTML page are added to "script-src".
std::string content_security_policy(const Manifest& manifest, std::span<const std::string> script_digests = {});

}  // namespace zentor::manifest

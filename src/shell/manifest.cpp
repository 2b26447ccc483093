/*
 * Builds the application's configuration from two JSON sources and answers questions about it.
 * build_manifest parses both into one Manifest and reports a failure as text; current does this
 * once and shares the result for the life of the process. Command access is decided by allows,
 * from the module catalogue and the window grants, and is denied unless a grant covers it.
 * content_security_policy turns the parsed directives into a header value.
 */
#include "shell/manifest.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "utils/log.hpp"

namespace zentor::manifest {
namespace {

using nlohmann::json;

std::vector<std::string> strings(const json& value) { return value.get<std::vector<std::string>>(); }

// There are no fallbacks: at() throws on a missing key and get() on a value that can't be
// converted, and build_manifest turns either into its error. A new field read this way must
// therefore be present in the source.
WindowConfig read_window(const json& w) {
  WindowConfig c;
  c.label = w.at("label").get<std::string>();
  c.url = w.at("url").get<std::string>();
  c.title = w.at("title").get<std::string>();
  c.width = w.at("width").get<int>();
  c.height = w.at("height").get<int>();
  c.min_width = w.at("minWidth").get<int>();
  c.min_height = w.at("minHeight").get<int>();
  c.resizable = w.at("resizable").get<bool>();
  c.maximizable = w.at("maximizable").get<bool>();
  c.minimizable = w.at("minimizable").get<bool>();
  c.closable = w.at("closable").get<bool>();
  c.decorations = w.at("decorations").get<bool>();
  c.visible = w.at("visible").get<bool>();
  c.focus = w.at("focus").get<bool>();
  c.center = w.at("center").get<bool>();
  c.fullscreen = w.at("fullscreen").get<bool>();
  c.maximized = w.at("maximized").get<bool>();
  c.transparent = w.at("transparent").get<bool>();
  c.always_on_top = w.at("alwaysOnTop").get<bool>();
  return c;
}

AccessList read_access(const json& doc) {
  AccessList list;
  for (const auto& [name, m] : doc.at("modules").items()) {
    AccessList::Module module;
    // The one optional key; a module without it counts as a core module, which "core:default" can
    // cover.
    module.plugin = m.value("plugin", false);
    module.commands = strings(m.at("commands"));
    for (auto& c : strings(m.at("default"))) {
      // A default command must also be listed under "commands", so a misspelt name stops the load
      // instead of silently granting nothing.
      if (std::find(module.commands.begin(), module.commands.end(), c) == module.commands.end()) {
        throw std::runtime_error("default command " + name + ":" + c + " is not in its catalogue");
      }
      module.defaults.insert(c);
    }
    list.modules.emplace(name, std::move(module));
  }
  for (const auto& g : doc.at("grants")) {
    // Non-local grants are rejected outright, because AccessList has no field to tell them apart
    // later.
    if (!g.at("local").get<bool>()) throw std::runtime_error("only grants to local content are supported");
    list.grants.push_back({strings(g.at("windows")), strings(g.at("permissions"))});
  }
  return list;
}

// Whether one permission name grants the command of the module.
bool permission_covers(const AccessList& list, std::string_view permission, std::string_view module_name,
                       const AccessList::Module& module, std::string_view command) {
  // Checked first, so a command outside the module's defaults is never granted, whatever the
  // permission says.
  if (!module.defaults.contains(std::string(command))) return false;
  // This one permission covers the default commands of every module not marked as a plugin; a
  // plugin needs its own "name:default".
  if (permission == "core:default") return !module.plugin;
  // The 8 is the length of ":default". For a module "window" the permission must have 6 + 8 = 14
  // characters, which rules out longer names that merely start the same way.
  return permission.size() == module_name.size() + 8 && permission.starts_with(module_name) &&
         permission.substr(module_name.size()) == ":default" && list.modules.contains(module_name);
}

}  // namespace

bool AccessList::allows(std::string_view window, std::string_view module_name, std::string_view command) const {
  auto module = modules.find(module_name);
  if (module == modules.end()) return false;
  for (const auto& grant : grants) {
    // Window labels are compared exactly; a pattern in a grant would not be expanded.
    if (std::find(grant.windows.begin(), grant.windows.end(), window) == grant.windows.end()) continue;
    for (const auto& permission : grant.permissions) {
      // One covering permission is enough. Grants only add rights, so their order doesn't matter.
      if (permission_covers(*this, permission, module_name, module->second, command)) return true;
    }
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> AccessList::allowed(std::string_view window) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, module] : modules) {
    for (const auto& command : module.commands) {
      // Asks allows for each command, so the list can't disagree with the single check.
      if (allows(window, name, command)) out.emplace_back(name, command);
    }
  }
  // Orders by module and then by command, independent of the order in the catalogue.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<Manifest, std::string> build_manifest() {
  try {
    json app = json::parse(app_source());
    json access = json::parse(access_source());
    Manifest m;
    m.identity.product_name = app.at("productName").get<std::string>();
    m.identity.version = app.at("version").get<std::string>();
    m.identity.identifier = app.at("identifier").get<std::string>();
    m.identity.description = app.at("description").get<std::string>();
    m.identity.package_name = app.at("packageName").get<std::string>();
    m.identity.authors = strings(app.at("authors"));
    m.window = read_window(app.at("window"));
    for (const auto& d : app.at("security").at("csp")) {
      auto parts = strings(d);
      if (parts.empty()) throw std::runtime_error("empty policy directive");
      // The first string names the directive and the others are its sources: ["img-src", "a", "b"]
      // becomes the name "img-src" with two sources. A name alone is accepted, an empty array is
      // not.
      m.csp.emplace_back(parts.front(), std::vector<std::string>(parts.begin() + 1, parts.end()));
    }
    m.external_bins = strings(app.at("bundle").at("externalBin"));
    m.shell_open = app.at("plugins").at("shell").at("open").get<bool>();
    m.access = read_access(access);
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

const Manifest& current() {
  // A static local is initialised once, even when several threads make the first call together.
  // The object is never deleted, so the reference stays usable during shutdown.
  static const Manifest* built = [] {
    auto m = build_manifest();
    // The next line dereferences the result, so this call must not return.
    if (!m) log::fatal("failed to create the generated application context: " + m.error());
    return new Manifest(std::move(*m));
  }();
  return *built;
}

std::string content_security_policy(const Manifest& manifest, std::span<const std::string> script_digests) {
  std::string out;
  for (const auto& [name, sources] : manifest.csp) {
    // The separator goes before each directive but the first, so the value doesn't end in "; ".
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
    // Digests join an existing script-src only; without that directive they are left out. They are
    // appended as given, so the caller supplies them in full source form, quotes included.
    if (name == "script-src") {
      for (const auto& d : script_digests) out += " " + d;
    }
  }
  return out;
}

}  // namespace zentor::manifest

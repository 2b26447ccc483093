// The desktop window shell: GTK 3, one WebKitGTK web view and an Ayatana
// AppIndicator tray around zentor_core. The only code that sees GTK or WebKit.
//
// The page is the embedded front end, served through the custom scheme
// "zentor" (registered as secure) with the manifest's content security policy.
// Before any page script runs, the shell installs window.__ZENTOR_BRIDGE__
// (invoke, listen): invoke goes to the command router, or to the shell's own
// "shell:" commands, and events reach every listener of the page.
#pragma once

namespace zentor::shell::gtk {

// The desktop program: start-up, event loop and exit. Never returns: the
// process ends with the status of the exit request (0 for a second launch that
// handed over to the running copy), or 101 after a fatal error.
[[noreturn]] void run(int argc, char** argv);

}  // namespace zentor::shell::gtk

#pragma once

#include <QString>

#include <cstddef>
#include <string>

// "Exception %s in module %s at %p." and the error's message on the next line.
QString startupFailureText(const char* className, const QString& module, std::size_t offset,
                           const char* message);

// Where `address` lies in the program's image, counted from its start.
std::size_t imageOffset(const void* address);

// What the command line asks for. Only --help (-h) and --version are telvo's
// own; Qt's options (-platform, -display, -style...) pass on to Qt.
enum class StartupRequest { RunWindow, PrintHelp, PrintVersion };
StartupRequest startupRequest(int argc, const char* const* argv);

// What --help and --version print.
std::string helpText();
std::string versionText();

// Whether QT_QPA_PLATFORM (its value, or null) or a -platform option names the
// platform; then a platform that fails is the user's choice and Qt's own
// report stands.
bool platformChosen(int argc, const char* const* argv, const char* qpaPlatform);

// The one line telvo prints when there is no display to open; the variables'
// values, or null where unset.
std::string noDisplayText(const char* display, const char* waylandDisplay);

// Title, version and font faces of the running application.
void setUpApplication();

// Answers --help and --version, or sets up the application, opens the window
// and runs it; the exit status.
int runTelvo(int& argc, char** argv);

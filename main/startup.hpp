#pragma once

#include <QString>

#include <cstddef>

// "Exception %s in module %s at %p." and the error's message on the next line.
QString startupFailureText(const char* className, const QString& module, std::size_t offset,
                           const char* message);

// Where `address` lies in the program's image, counted from its start.
std::size_t imageOffset(const void* address);

// Title, version and font faces of the running application.
void setUpApplication();

// Sets up the application, opens the window and runs it; the exit status.
int runTelvo(int& argc, char** argv);

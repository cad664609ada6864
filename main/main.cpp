/*
 * Passes the command line to runTelvo, whose result becomes the exit code.
 */
#include "main/startup.hpp"

int main(int argc, char** argv) {
    return runTelvo(argc, argv);
}

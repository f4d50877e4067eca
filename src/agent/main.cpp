/*
 * Prepares the console, then exits with the code agentMain returns.
 */
#include "agent/entry.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    kvx::platform::initConsole();
    return kvx::agentMain(kvx::platform::commandLineArgs(argc, argv));
}

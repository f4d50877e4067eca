#include "agent/entry.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    kvx::platform::initConsole();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return kvx::agentMain(args);
}

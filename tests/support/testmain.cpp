#include "testmain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace testmain {
namespace {

// Filled while the program's objects are constructed, before main.
std::map<std::string, Main> &Suites() {
    static std::map<std::string, Main> suites;
    return suites;
}

const char *current = "";

std::string SuiteName(const char *file) {
    std::string name = file;
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
    return name;
}

}  // namespace

bool Add(const char *file, Main main) {
    const auto [it, added] = Suites().emplace(SuiteName(file), main);
    if (!added) {
        std::fprintf(stderr, "two test suites are named %s\n", it->first.c_str());
        std::abort();
    }
    return added;
}

const char *Current() { return current; }

}  // namespace testmain

int main(int argc, char **argv) {
    const auto &suites = testmain::Suites();
    const auto suite = argc >= 2 ? suites.find(argv[1]) : suites.end();
    if (suite == suites.end()) {
        std::fprintf(stderr, "usage: %s SUITE [Qt Test arguments]\nsuites:", argv[0]);
        for (const auto &[name, main] : suites) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    testmain::current = argv[1];
    // The suite sees the program's name and then its own arguments.
    std::vector<char *> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    return suite->second(argc - 1, args.data());
}

/*
 * Looks up processes by walking the numeric folders of a /proc-style tree. Both public calls start
 * from the same ascending pid list: the port search compares the link behind each open descriptor
 * with the wanted nodes, while the ModemManager check compares process names. Nothing is cached,
 * so a process that ends midway simply yields an unopenable folder, an empty link or an empty name
 * and matches nothing.
 */
#include "procscan.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

namespace plat::real {
namespace {

// The pids under procRoot, in ascending order.
std::vector<int> Pids(const std::string &procRoot) {
    std::vector<int> pids;
    DIR *dir = opendir(procRoot.c_str());
    if (dir == nullptr) return pids;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) {
                return std::isdigit(c) != 0;
            })) {
            continue;
        }
        pids.push_back(std::stoi(name));
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string Comm(const std::string &procRoot, int pid) {
    std::ifstream file(procRoot + "/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

std::string LinkTarget(const std::string &path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    // readlink() adds no terminating null, so the string is built from the returned length; a
    // failed call gives an empty string.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::map<std::string, std::vector<PortHolder>> FindPortHolders(const std::vector<std::string> &nodes,
                                                               const std::string &procRoot) {
    std::map<std::string, std::vector<PortHolder>> holders;
    if (nodes.empty()) return holders;
    const std::set<std::string> wanted(nodes.begin(), nodes.end());
    const int self = static_cast<int>(getpid());
    for (const int pid : Pids(procRoot)) {
        if (pid == self) continue;
        const std::string fdDir = procRoot + "/" + std::to_string(pid) + "/fd";
        DIR *dir = opendir(fdDir.c_str());
        if (dir == nullptr) continue;
        // A set, so that a process with /dev/ttyUSB0 open as descriptors 3 and 5 is listed once
        // for it.
        std::set<std::string> held;
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string target = LinkTarget(fdDir + "/" + entry->d_name);
            // Exact text comparison: `nodes` must hold device nodes as the kernel names them,
            // since a by-id link would not match.
            if (wanted.count(target) != 0) held.insert(target);
        }
        closedir(dir);
        if (held.empty()) continue;
        const std::string program = Comm(procRoot, pid);
        for (const std::string &node : held) holders[node].push_back({pid, program});
    }
    return holders;
}

bool IsModemManagerRunning(const std::string &procRoot) {
    for (const int pid : Pids(procRoot)) {
        if (Comm(procRoot, pid) == "ModemManager") return true;
    }
    return false;
}

}  // namespace plat::real

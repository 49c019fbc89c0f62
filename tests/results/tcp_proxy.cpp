// A small TCP proxy for the forwarding tests: listens on HOST:PORT (PORT 0:
// any free port), prints the port it listens on as one line, and passes
// every connection on to 127.0.0.1:TARGET. With STOP_AFTER it stops itself
// (SIGSTOP) once that many bytes came from its clients, as a proxy or host
// that hangs in the middle of a session: its kernel still acknowledges what
// is sent, so the client sees nothing wrong but silence.
//   tcp_proxy HOST PORT TARGET [STOP_AFTER]
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

struct Pair {
    int client, server;
};

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tcp_proxy HOST PORT TARGET [STOP_AFTER]\n");
        return 2;
    }
    const int target = std::atoi(argv[3]);
    const long long stopAfter = argc > 4 ? std::atoll(argv[4]) : -1;
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    if (::getaddrinfo(argv[1], argv[2], &hints, &found) != 0 || !found) {
        std::fprintf(stderr, "tcp_proxy: bad address %s %s\n", argv[1], argv[2]);
        return 2;
    }
    const int listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || ::bind(listener, found->ai_addr, found->ai_addrlen) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("tcp_proxy: listen");
        return 1;
    }
    ::freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
    const int port = bound.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    std::printf("%d\n", port);
    std::fflush(stdout);

    std::vector<Pair> pairs;
    long long fromClients = 0;
    char buffer[65536];
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Pair &p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        std::vector<Pair> open;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            bool alive = true;
            for (int side = 0; side < 2 && alive; ++side) {
                if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = side == 0 ? pairs[i].client : pairs[i].server;
                const int to = side == 0 ? pairs[i].server : pairs[i].client;
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n <= 0) {
                    alive = false;
                    break;
                }
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(to, buffer + done, n - done);
                    if (w <= 0) {
                        alive = false;
                        break;
                    }
                    done += w;
                }
                if (side == 0) fromClients += n;
            }
            if (alive) {
                open.push_back(pairs[i]);
            } else {
                ::close(pairs[i].client);
                ::close(pairs[i].server);
            }
        }
        pairs = open;
        // A new connection joins after the pairs polled above: fds holds
        // entries only for those.
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? Connect(target) : -1;
            if (server >= 0)
                pairs.push_back({client, server});
            else if (client >= 0)
                ::close(client);
        }
        if (stopAfter >= 0 && fromClients >= stopAfter) {
            ::raise(SIGSTOP);
            return 0;  // continued only to be ended
        }
    }
}

// Minimal UDT file peer: `udtpeer serve PORT FILE` sends FILE to each client; `udtpeer get
// HOST PORT OUT` receives it. Exit 0 only when the whole file arrived.
#include <arpa/inet.h>
#include <udt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
int main(int argc, char** argv) {
    UDT::startup();
    if (argc == 4 && !strcmp(argv[1], "serve")) {
        UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(atoi(argv[2]));
        a.sin_addr.s_addr = INADDR_ANY;
        if (UDT::bind(s, (sockaddr*)&a, sizeof a) || UDT::listen(s, 4)) return 1;
        printf("ready\n");
        fflush(stdout);
        for (;;) {
            sockaddr_in c;
            int n = sizeof c;
            UDTSOCKET r = UDT::accept(s, (sockaddr*)&c, &n);
            if (r == UDT::INVALID_SOCK) return 1;
            std::fstream f(argv[3], std::ios::in | std::ios::binary);
            f.seekg(0, std::ios::end);
            int64_t size = f.tellg();
            f.seekg(0);
            UDT::send(r, (char*)&size, sizeof size, 0);
            int64_t off = 0;
            UDT::sendfile(r, f, off, size);
            char b;
            UDT::recv(r, &b, 1, 0);
            UDT::close(r);
        }
    }
    if (argc == 5 && !strcmp(argv[1], "get")) {
        UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(atoi(argv[3]));
        inet_pton(AF_INET, argv[2], &a.sin_addr);
        if (UDT::connect(s, (sockaddr*)&a, sizeof a)) return 1;
        int64_t size = 0;
        if (UDT::recv(s, (char*)&size, sizeof size, 0) <= 0) return 1;
        std::fstream f(argv[4], std::ios::out | std::ios::binary | std::ios::trunc);
        int64_t off = 0;
        if (UDT::recvfile(s, f, off, size) != size) return 1;
        f.close();
        if (!f) return 1;
        char b = 1;
        UDT::send(s, &b, 1, 0);
        UDT::close(s);
        return 0;
    }
    return 2;
}

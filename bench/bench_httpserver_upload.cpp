// A 512 KiB POST to the development server polled at 60 frames a second, as
// the simulation tick polls it: frames and seconds until the request is in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <SDL.h>

#include "core/cvar.h"
#include "core/log.h"
#include "net/httpserver.h"

// Measures how long a polled server takes to gather one large request over loopback. A second
// thread sends the bytes while the main thread calls httpserver_tick about every 16 ms until it
// returns a request. That request is then answered, and ten more ticks run before the socket is
// closed and the server, log and cvars are shut down in reverse order of their start.
int main(int argc, char **argv)
{
    const size_t body_size = argc > 1 ? (size_t)SDL_atoi(argv[1]) : 512 * 1024 - 100;
    if (!cvar_init() || !log_init() || !httpserver_init(0)) {
        fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const uint16_t port = httpserver_bound_port();
    const std::string request = "POST /upload HTTP/1.0\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" +
                                std::string(body_size, 'x');

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
        fprintf(stderr, "could not connect\n");
        return 1;
    }
    // A blocking send can stall once the socket buffers fill, and only the ticks below drain them,
    // so it needs its own thread.
    std::thread writer([&] { send(fd, request.data(), request.size(), MSG_NOSIGNAL); });

    const Uint64 start = SDL_GetPerformanceCounter();
    int frames = 0;
    HttpServerRequest *got = NULL;
    // Gives up after 3600 polls, at least 57.6 s of 16 ms sleeps.
    while (!got && frames < 60 * 60) {
        got = httpserver_tick();
        frames++;
        if (!got) SDL_Delay(16);
    }
    const double seconds = (double)(SDL_GetPerformanceCounter() - start) / (double)SDL_GetPerformanceFrequency();
    writer.join();
    if (!got) {
        fprintf(stderr, "the request did not arrive within a minute\n");
        return 1;
    }
    printf("%zu request bytes in %d frames, %.3f s (%.0f KiB/s)\n", request.size(), frames, seconds,
           (double)request.size() / 1024.0 / seconds);
    httpserver_respond(got, 200, NULL, 0, NULL, 0);
    for (int i = 0; i < 10; i++)
        httpserver_tick();
    close(fd);
    httpserver_quit();
    log_quit();
    cvar_quit();
    return 0;
}

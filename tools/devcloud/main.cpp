// devcloud: see README.md beside this file.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "devcloud.h"

// Exits with 2 for a bad --listen value, 1 when the server cannot start and 0 after a stop signal.
int main(int argc, char** argv) {
  CLI::App app{"devcloud: a stand-in cloud API on loopback"};
  std::string listen = "127.0.0.1:0";
  orvel::devcloud::Options options;
  app.add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)");
  app.add_option("--state", options.statePath, "JSON state file (accounts, configurations, devices)");
  app.add_option("--files", options.filesDir, "folder served under /files/");
  app.add_option("--upload-dir", options.uploadDir, "folder for uploaded log files");
  CLI11_PARSE(app, argc, argv);

  // The last colon separates the port, so "[::1]:8080" gives the host "[::1]", which loses its
  // brackets below, and the port 8080.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "devcloud: --listen needs HOST:PORT\n";
    return 2;
  }
  options.host = listen.substr(0, colon);
  if (options.host.size() >= 2 && options.host.front() == '[' && options.host.back() == ']') {
    options.host = options.host.substr(1, options.host.size() - 2);
  }
  try {
    // Throws when no number follows the colon, as in "localhost:".
    options.port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    std::cerr << "devcloud: bad port in --listen " << listen << "\n";
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit this mask, so a signal stays pending for sigwait instead of ending the process
  // before Stop has run.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  orvel::devcloud::Server server(options);
  std::string error;
  int port = server.Start(error);
  if (port <= 0) {
    std::cerr << "devcloud: " << error << "\n";
    return 1;
  }
  // The first line of standard output is the port, for whoever started us.
  std::printf("%d\n", port);
  // Output to a pipe is buffered in full, so without the flush the reader would wait for the port
  // until exit.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}

// vpncheckup-responder: the check-up server's side of the echo exchange.

#include <cstdio>
#include <string>
#include <vector>

#include "responder/responder.h"
#include "responder/server.h"

// Each action of the parsed command line maps to an exit status: help and version print to stdout
// and give 0, a bad command line gives 2, and a run returns what serve() returns.
int main(int argc, char *argv[])
{
    // Starting at argv + 1 leaves out the program name, so parseArguments() sees options alone.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const Responder::ParsedArguments parsed = Responder::parseArguments(args);
    switch (parsed.action) {
    case Responder::ParsedArguments::Action::Help:
        std::fputs(Responder::helpText().c_str(), stdout);
        return 0;
    case Responder::ParsedArguments::Action::Version:
        std::printf("%s\n", Responder::versionText().c_str());
        return 0;
    case Responder::ParsedArguments::Action::Error:
        std::fprintf(stderr, "vpncheckup-responder: %s\nTry --help.\n", parsed.error.c_str());
        return 2;
    case Responder::ParsedArguments::Action::Run:
        break;
    }
    return Responder::serve(parsed.options);
}

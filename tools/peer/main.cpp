// wirelet-peer: a command-line peer for the 124-byte frame, over plain POSIX
// sockets and one poll() loop (no Qt event loop). See --help.

#include "tools/peer/PeerCore.h"
#include "tools/peer/Run.h"
#include "tools/peer/Sockets.h"
#include "tools/peer/relay/Relay.h"
#include "tools/peer/rules/Rules.h"

#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <variant>

#ifndef WIRELET_VERSION
#error "the build passes the project's version as WIRELET_VERSION"
#endif

namespace {

int Main(int argc, char* argv[], std::string& program) {
    if (argc > 0 && argv[0] && *argv[0]) {
        const std::string path = argv[0];
        program = path.substr(path.find_last_of('/') + 1);
    }
    const auto parsed = peer::ParseCommandLine(argc, argv);
    if (std::holds_alternative<peer::HelpRequest>(parsed)) {
        std::cout << peer::HelpText(program);
        return peer::ExitOk;
    }
    if (std::holds_alternative<peer::VersionRequest>(parsed)) {
        std::cout << "wirelet-peer " WIRELET_VERSION "\n";
        return peer::ExitOk;
    }
    if (const auto* check = std::get_if<peer::CheckRequest>(&parsed)) {
        try {
            std::cout << peer::rules::DescribeRules(peer::rules::LoadRules(check->rulesFile));
        } catch (const peer::rules::RulesError& error) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
            return peer::ExitUsage;
        }
        return peer::ExitOk;
    }
    if (const auto* error = std::get_if<peer::UsageError>(&parsed)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.c_str(),
                     error->message.c_str(), program.c_str());
        return peer::ExitUsage;
    }

    if (std::get<peer::Options>(parsed).role == peer::Role::Relay)
        return peer::RunRelay(std::get<peer::Options>(parsed), program);
    std::optional<peer::Run> run;
    try {
        run.emplace(std::get<peer::Options>(parsed), program);
        return run->Execute();
    } catch (const peer::Failure& failure) {
        if (!failure.message.empty())
            std::fprintf(stderr, "%s: %s\n", program.c_str(), failure.message.c_str());
        if (run)
            run->Report(false);
        return failure.status;
    }
}

} // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): any other exception is a defect; the runtime ends it
int main(int argc, char* argv[]) {
    std::string program = "wirelet-peer";
    try {
        return Main(argc, argv, program);
    } catch (const std::bad_alloc&) {
        // No summary: writing it would want memory too.
        std::fprintf(stderr, "%s: out of memory\n", program.c_str());
        return peer::ExitNetwork;
    }
}

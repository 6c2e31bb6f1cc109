#pragma once
// `kestrova-send discover`: asks the local networks for receivers and lists them.
#include <cstdio>

#include "sender/SendOptions.h"

class LogContext;

class DiscoverCommand {
public:
    // Writes the listing to out and problems to err; returns the exit status.
    static int Run(const SendOptions& options, FILE* out, FILE* err, LogContext* log);
};

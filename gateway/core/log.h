// How the gateway's parts say something to whoever runs it: one line on
// stderr, "cnetgw: " and the text, written at once so that lines from
// different threads never mix.
#pragma once

#include <string>

namespace cnet::gateway::inline model {

void Log(const std::string &text);
// printf-like.
void Logf(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cnet::gateway::inline model

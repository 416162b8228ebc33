#pragma once
// The user's messages for sign-in errors and for what ipatool and the network
// stack print: the only rows of `friendly` that match text, because that text
// comes from outside the program.

namespace velmora {

// Adds the account rows to `friendly` (core/messages.h).
void registerAccountMessages();

}  // namespace velmora

// What the mail fuzz targets run, shared with the test that replays their saved inputs,
// so that both exercise exactly the same paths.
//
// messageProblem: a message's raw bytes parsed, and the header decoders and the HTML
// reader run on them alone; every string must be valid UTF-8, and the header fields
// and file names must hold no control character (C0, DEL, C1) and no bidirectional
// control, whatever the bytes.
//
// pop3Problem: a POP3 session against a server whose whole side of the conversation is
// the input (after its first byte, which sets how it is cut into pieces sent one by
// one): the client logs in, counts, lists unique ids, fetches headers and messages,
// and logs out, each step failing or not as the bytes say. It must never crash, hang
// or hold more than its bounded replies, and what it hands out must be valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mailharness {

// "" when the parse of `raw` keeps every promise, else what broke.
std::string messageProblem(std::string_view raw);

// "" when the session over `data` keeps every promise, else what broke.
std::string pop3Problem(const uint8_t* data, size_t size);

}  // namespace mailharness

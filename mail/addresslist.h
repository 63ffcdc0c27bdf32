// Address headers (From, To, Cc) read into mailboxes, in one pass over the text and
// without recursion, whatever the header holds: a hostile header of a million groups
// or addresses costs time linear in its length and no stack.
//
// The text is a header value whose encoded words are already decoded into quoted
// strings (encodedwords.h). Read leniently, as mail clients read real mail:
//   - `Name <addr>`, `"Quoted, Name" <addr>`, and a bare `addr` are mailboxes;
//   - `Group: member, member;` gives its members, marked as group members; groups do
//     not nest, so a ":" inside a group is text;
//   - comments are dropped; a route before the address in angle brackets is dropped;
//   - words without angle brackets are a name alone, unless the last holds an "@"
//     (`John Smith john@x`): a name alone has no address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Mailbox {
  std::string name;     // the display name, unquoted; "" when none
  std::string address;  // as written, trimmed; "" when the mailbox has none (`Nobody <>`)
  bool inGroup = false;
};

std::vector<Mailbox> parseAddressList(std::string_view text);

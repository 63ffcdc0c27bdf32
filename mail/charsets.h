// Text in the charsets mail declares, read the way browsers and the best mail clients
// read it: charset labels are mapped as the WHATWG Encoding Standard maps them (gb2312
// is read as GBK/GB18030, iso-8859-1 as windows-1252, ks_c_5601-1987 as windows-949,
// big5 as Big5-HKSCS ...), then converted with iconv. One function serves headers,
// text parts and attachment names alike.
#pragma once

#include <string>
#include <string_view>

// The iconv name a charset label stands for, "" when the label names no charset iconv
// knows (garbage such as "windows-1252http-equivContent-Type", or "x-unknown").
std::string charsetForLabel(std::string_view label);

// `bytes` as valid UTF-8. Unlabelled or ASCII-labelled text that is UTF-8 stays
// UTF-8, and so does such text with a few broken bytes (as many valid multibyte
// sequences as stray bytes at least), each stray byte becoming U+FFFD. Otherwise the
// bytes are converted from the charset `label` names, or, when it names none, from the
// charset `fallback` names, else from windows-1252 (which reads every byte). A byte the
// charset rejects becomes U+FFFD.
std::string toUtf8(std::string_view bytes, std::string_view label, std::string_view fallback = {});

// Whether `bytes` are valid UTF-8.
bool isUtf8(std::string_view bytes);

// `bytes` as valid UTF-8, each byte that is not part of a valid sequence (NUL
// included) replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

#pragma once
// Readable failure messages for records compared whole.

#include <ostream>

#include "uri/server_config.h"

namespace quillon {

inline void PrintTo(const ServerConfig& s, std::ostream* os) {
    *os << "{protocol=\"" << s.protocol << "\" address=\"" << s.address << "\" name=\"" << s.name
        << "\" credential=\"" << s.credential << "\" security=\"" << s.security << "\" sni=\"" << s.sni
        << "\" flow=\"" << s.flow << "\" transport=\"" << s.transport << "\" path=\"" << s.path
        << "\" host=\"" << s.host << "\" method=\"" << s.method << "\" password=\"" << s.password
        << "\" cc=\"" << s.cc << "\" port=" << s.port << " alter_id=" << s.alter_id
        << " allow_insecure=" << s.allow_insecure << "}";
}

}  // namespace quillon

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltvpn {

// Key lookups straight in raw UTF-8 text; there is no document model. JsonFind*
// take the first occurrence of the quoted key anywhere; JsonGet* need the key
// followed directly by a colon. Which outputs are cleared or left alone is part
// of each helper's contract.
bool JsonFindString(const std::string& text, const std::string& key, std::string& out);
bool JsonFindKeepalive(const std::string& text, int& out);
bool JsonFindBool(const std::string& text, const std::string& key, bool& out);
bool JsonFindStringArray(const std::string& text, const std::string& key,
                         std::vector<std::string>& out);
bool JsonFindInt64(const std::string& text, const std::string& key, std::int64_t& out);
bool JsonGetString(const std::string& text, const std::string& key, std::string& out);
bool JsonGetInt(const std::string& text, const std::string& key, std::int32_t& out);
bool JsonGetDouble(const std::string& text, const std::string& key, double& out);
bool JsonGetServerObjects(const std::string& text, std::vector<std::string>& out);

std::string JsonEscape(const std::string& text);
std::string JsonQuote(const std::string& text);
void AppendUtf8(std::string& text, std::uint32_t codePoint);
std::string JoinWithComma(const std::vector<std::string>& items);
bool ParseIsoUtcToEpoch(const std::string& text, std::int64_t& out);

}  // namespace veltvpn

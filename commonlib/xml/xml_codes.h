// Result codes of the zoxml functions.
#pragma once

namespace zoxml {

inline constexpr int kOk = 0;
inline constexpr int kNotFound = 8;
inline constexpr int kSyntax = 12;  // prolog
inline constexpr int kFileOpen = 101;
inline constexpr int kNoMemory = 102;
inline constexpr int kNoElement = 104;
inline constexpr int kNullArg = 105;
inline constexpr int kBadStructure = 106;

}  // namespace zoxml

/*
 * Turns the build's product name, identifier and description macros into typed constants in a
 * namespace of their own.
 */
#pragma once

#include "build_config.h"

namespace shell::identity {
inline constexpr const char* product_name = PAVOLI_PRODUCT_NAME;   // "pavoli-kids"
inline constexpr const char* identifier = PAVOLI_IDENTIFIER;       // "com.pavoli.kids"
inline constexpr const char* description = PAVOLI_DESCRIPTION;    // "暖豆儿童客户端"
} // namespace shell::identity

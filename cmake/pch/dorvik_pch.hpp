// Headers nearly every translation unit of the project parses; compiled once
// into a precompiled header that all targets reuse.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#ifdef DORVIK_PCH_WITH_GTEST
#include <gtest/gtest.h>
#endif

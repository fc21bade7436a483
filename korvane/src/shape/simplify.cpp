// Rule-engine simplification of expressions, with a process-wide cache.

#include <atomic>
#include <mutex>

#include "dorvik_error/panic.hpp"
#include "korvane/shape/expression.hpp"
#include "korvane/shape/lru_cache.hpp"
#include "simplify_internal.hpp"

namespace korvane::shape::expression {

namespace {

constexpr std::size_t kCacheCapacity = 10000;

struct SimplifyCache {
  std::mutex lock;
  LruCache<Expression, Expression> entries{kCacheCapacity};
};

SimplifyCache& cache() {
  // Never destroyed: simplification may run during static destruction.
  static SimplifyCache* instance = new SimplifyCache();
  return *instance;
}

std::atomic<std::uint64_t> engine_runs{0};

// (c * v) + k with numbers c and k and a variable v, c the left operand of
// the multiplication: [TNum k, TVar v, TNum c, TMul, TAdd].
bool is_scaled_var_plus_const(std::span<const Term> t) {
  return t.size() == 5 && t[0].tag == Tag::TNum && t[1].tag == Tag::TVar && t[2].tag == Tag::TNum &&
         t[3].tag == Tag::TMul && t[4].tag == Tag::TAdd;
}

}  // namespace

namespace detail {

std::uint64_t simplify_engine_runs() { return engine_runs.load(std::memory_order_relaxed); }

}  // namespace detail

Expression Expression::simplify() const {
  const auto t = terms();
  if (t.size() == 1) return *this;
  if (is_scaled_var_plus_const(t)) return *this;

  SimplifyCache& c = cache();
  {
    std::lock_guard guard(c.lock);
    if (auto hit = c.entries.get(*this)) return *hit;
  }

  // The engine runs without the cache lock so that other threads can read
  // and fill the cache meanwhile.
  engine_runs.fetch_add(1, std::memory_order_relaxed);
  const Expression best = detail::simplify_with_engine(*this);

  {
    std::lock_guard guard(c.lock);
    c.entries.put(*this, best);
  }
  return best;
}

}  // namespace korvane::shape::expression

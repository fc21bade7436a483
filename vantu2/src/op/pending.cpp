// Stand-ins for the keyed operators (join, group_by, group_reduce) until
// their implementations land: building one fails with a clear error.

#include "vantu2/op/factory.hpp"

namespace vantu2::op::factory {

using dorvik_error::Error;
using dorvik_error::fail;

Result<StatefulBatchOpPtr> make_group_reduce(std::size_t, const program::GroupReduce&) {
  return fail(Error::reader("group_reduce is not available yet"));
}

}  // namespace vantu2::op::factory

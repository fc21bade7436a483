#pragma once

// All readers of the library.
#include "dorvik_reader/once_reader.hpp"
#include "dorvik_reader/readers/batch_size.hpp"
#include "dorvik_reader/readers/csv.hpp"
#include "dorvik_reader/readers/farvelund.hpp"
#include "dorvik_reader/readers/json.hpp"
#include "dorvik_reader/readers/parquet.hpp"
#include "dorvik_reader/readers/stream.hpp"

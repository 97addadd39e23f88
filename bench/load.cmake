# The load generator (a tool, not a Google Benchmark).
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/load ${CMAKE_BINARY_DIR}/bench/load)

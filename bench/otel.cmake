slideshow_bench(bench_otel ${CMAKE_CURRENT_SOURCE_DIR}/bench_otel.cpp)
target_link_libraries(bench_otel PRIVATE platform_otel)

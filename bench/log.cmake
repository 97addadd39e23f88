slideshow_bench(bench_log ${CMAKE_CURRENT_SOURCE_DIR}/bench_log.cpp)
target_link_libraries(bench_log PRIVATE svc_logging platform_log)

slideshow_bench(bench_hub ${CMAKE_CURRENT_SOURCE_DIR}/bench_hub.cpp)
target_link_libraries(bench_hub PRIVATE svc_hub)

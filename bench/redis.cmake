# Pipelined publishes and subscription deliveries against a local redis-server it starts.
if(TARGET platform_redis AND TARGET test_support)
  slideshow_bench(bench_redis ${CMAKE_CURRENT_SOURCE_DIR}/bench_redis.cpp)
  target_link_libraries(bench_redis PRIVATE platform_redis test_support)
endif()

# Directory lookups and admissions against a local MariaDB (started by the benchmark unless
# LOCAL_MARIADB_ENV names the env file of one started with scripts/local-mariadb.sh).
slideshow_bench(bench_database ${CMAKE_CURRENT_SOURCE_DIR}/bench_database.cpp)
target_link_libraries(bench_database PRIVATE svc_database svc_logging)
target_compile_definitions(bench_database
  PRIVATE LOCAL_MARIADB_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/local-mariadb.sh")

# The service program with selectable agent bodies, for the black-box tests of start-up and supervision.
add_executable(quillmarch-service-testbodies ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_bodies_main.cpp)
target_link_libraries(quillmarch-service-testbodies PRIVATE qm_agent)
target_include_directories(quillmarch-service-testbodies PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# Builds the symbol probes and runs the symbol check on their objects, each
# counted as a source of another layer: the check must fail on the three
# symbols taken from a layer their own may not use, and only on them.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target layer_symbol_probe
                RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the probes did not build:\n${out}")
endif()
set(dir ${BUILD}/tests/layers/CMakeFiles/layer_symbol_probe.dir/symbol_probe)
set(listing ${BUILD}/tests/layers/symbol_probe_objects.txt)
file(WRITE ${listing}
     "${dir}/clock.cpp.o sim/clock.cpp\n"
     "${dir}/inside.cpp.o sim/probe_inside.cpp\n"
     "${dir}/stand_in.cpp.o platform/nt/probe_stand_in.cpp\n"
     "${dir}/controller.cpp.o controller/core/probe_controller.cpp\n"
     "${dir}/port.cpp.o port/serial/probe_services.cpp\n"
     "${dir}/serial_registry.cpp.o port/serial/probe_registry.cpp\n")
execute_process(COMMAND ${PYTHON} ${CHECK} --objects ${listing} ${ROOT}
                RESULT_VARIABLE result OUTPUT_VARIABLE reported)
if(NOT result EQUAL 1)
  message(FATAL_ERROR "the check returned ${result}, not 1:\n${reported}")
endif()
foreach(fault "platform/nt/probe_stand_in.cpp: layer nt uses sim::probe_inside_count"
              "controller/core/probe_controller.cpp: layer controller uses probe_port_only "
              "controller/core/probe_controller.cpp: layer controller uses serialreg::dword ")
  string(FIND "${reported}" "${fault}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not report \"${fault}\":\n${reported}")
  endif()
endforeach()
string(REGEX MATCHALL "\n" lines "${reported}")
list(LENGTH lines count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "the check did not report the three faults alone:\n${reported}")
endif()

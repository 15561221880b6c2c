# Writes vanta.1 with help2man: the overview from "vanta --help", then one
# section per subcommand from its own --help (the list comes from the program).
execute_process(COMMAND ${VANTA} --list-commands OUTPUT_VARIABLE commands RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vanta --list-commands failed")
endif()
string(REPLACE "\n" ";" commands "${commands}")
set(include "[SUBCOMMANDS]\n")
foreach(cmd ${commands})
  if(cmd STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND ${VANTA} ${cmd} --help OUTPUT_VARIABLE help)
  # The common options and exit statuses are on the page once, from the overview.
  string(FIND "${help}" "\nCommon options:" common)
  if(common GREATER 0)
    string(SUBSTRING "${help}" 0 ${common} help)
    string(APPEND help "\n")
  endif()
  # roff: a backslash starts an escape, a line starting with a dot or a
  # quote would be a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
  string(APPEND include ".SS \"${cmd}\"\n.nf\n${help}.fi\n")
endforeach()
get_filename_component(dir ${OUT} DIRECTORY)
file(WRITE ${dir}/vanta-man.include "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section 1
                        --name "command-line client of the Vanta switch manager"
                        --include ${dir}/vanta-man.include --output ${OUT} ${VANTA}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()

# Runs aetns for a table of cases: exit code, standard output, and the error line.
#   cmake -DAETNS=/path/to/aetns -DVERSION=<project version> -DWORK_DIR=<scratch dir> -P cli_test.cmake
#
# check(NAME <case> RC <code> [OUT <exact stdout>] [OUT_RE <regex>] [ERR <exact stderr>]
#       [ERR_RE <regex>] [INPUT <standard input>] ARGS ...)
# A run that succeeds must write nothing on stderr; one that fails must write exactly one line
# starting with "aetns: " (unless ERR gives the whole of stderr, or INPUT makes it a batch with
# a line for each failed command) and nothing on stdout (unless OUT or OUT_RE says what).
if(NOT AETNS OR NOT VERSION OR NOT WORK_DIR)
  message(FATAL_ERROR "run with -DAETNS=<path to aetns> -DVERSION=<version> -DWORK_DIR=<dir>")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}")

set(failures 0)
set(arc "1.3.6.1.4.1.99917.2.2.2.14")

function(check)
  # PARSE_ARGV keeps the semicolons of an expected output (a batch joins lines with "; ").
  cmake_parse_arguments(PARSE_ARGV 0 C "" "NAME;RC;OUT;OUT_RE;ERR;ERR_RE;INPUT" "ARGS")
  set(input_file /dev/null)
  if(DEFINED C_INPUT)
    set(input_file "${WORK_DIR}/input")
    file(WRITE "${input_file}" "${C_INPUT}")
  endif()
  execute_process(COMMAND ${AETNS} ${C_ARGS} INPUT_FILE "${input_file}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  set(problems "")
  if(NOT rc STREQUAL C_RC)
    string(APPEND problems "  exit code ${rc}, expected ${C_RC}\n")
  endif()
  if(DEFINED C_OUT AND NOT out STREQUAL "${C_OUT}\n")
    string(APPEND problems "  stdout differs: expected [${C_OUT}]\n")
    file(WRITE "${WORK_DIR}/want.txt" "${C_OUT}\n")
    file(WRITE "${WORK_DIR}/got.txt" "${out}")
  endif()
  if(DEFINED C_OUT_RE AND NOT out MATCHES "${C_OUT_RE}")
    string(APPEND problems "  stdout does not match [${C_OUT_RE}]\n")
  endif()
  if(C_RC STREQUAL "0")
    if(NOT err STREQUAL "")
      string(APPEND problems "  unexpected stderr\n")
    endif()
  elseif(DEFINED C_ERR)
    if(NOT err STREQUAL "${C_ERR}")
      string(APPEND problems "  stderr differs: expected [${C_ERR}]\n")
    endif()
  elseif(NOT DEFINED C_INPUT)
    if(NOT err MATCHES "^aetns: [^\n]+\n$")
      string(APPEND problems "  stderr is not one 'aetns: ...' line\n")
    endif()
  endif()
  if(NOT C_RC STREQUAL "0" AND NOT DEFINED C_OUT AND NOT DEFINED C_OUT_RE AND NOT out STREQUAL "")
    string(APPEND problems "  a failing run wrote to stdout\n")
  endif()
  if(DEFINED C_ERR_RE AND NOT err MATCHES "${C_ERR_RE}")
    string(APPEND problems "  stderr does not match [${C_ERR_RE}]\n")
  endif()
  if(problems)
    message(SEND_ERROR "case '${C_NAME}': aetns ${C_ARGS}\n${problems}  stdout: [${out}]\n  stderr: [${err}]")
  endif()
endfunction()

# --- title ------------------------------------------------------------------------------------
check(NAME "name server, all options" RC 0 OUT "${arc}.192.168.1.10.2.40.3.0"
  ARGS title qx_nameserver --host 192.168.1.10 --version 2.40 --instance 0)
check(NAME "defaults: version 2.40, instance 0" RC 0 OUT "${arc}.192.168.1.10.2.40.3.0"
  ARGS title qx_nameserver --host 192.168.1.10)
check(NAME "no instance arc, --opt=value form" RC 0 OUT "${arc}.192.168.1.10.2.40.3"
  ARGS title qx_nameserver --host=192.168.1.10 --instance=-1)
check(NAME "label with its trailing blank, four version arcs" RC 0 OUT "${arc}.10.0.0.7.3.1.4.1.35.7"
  ARGS title "qx_alertmgr " --host 10.0.0.7 --version 3.1.4.1 --instance 7)
check(NAME "json" RC 0
  OUT "{\"title\":\"${arc}.10.0.0.7.2.40.1\",\"label\":\"qx_infosrv\",\"registry_id\":1,\"host\":\"10.0.0.7\",\"address\":\"10.0.0.7\",\"version\":\"2.40\",\"instance\":null}"
  ARGS title qx_infosrv --host 10.0.0.7 --version 2.40 --instance -1 --json)
check(NAME "host name" RC 0 OUT "${arc}.127.0.0.1.2.40.16.2"
  ARGS title qx_datasrv --host localhost --instance 2)
# A label or host that names nothing is an input error (2), as it is in every command's TITLE;
# 1 is left for a title that cannot be composed from valid input.
check(NAME "label not registered" RC 2 ERR_RE "'no_such_app' is not a registered application label"
  ARGS title no_such_app --host 10.0.0.7)
check(NAME "label without its trailing blank" RC 2 ERR_RE "'qx_alertmgr' is not a registered"
  ARGS title qx_alertmgr --host 10.0.0.7)
check(NAME "defined but unregistered label" RC 2 ARGS title qx_app_instance --host 10.0.0.7)
check(NAME "unknown host" RC 2 ERR_RE "host 'no-such-host.invalid' not found"
  ARGS title qx_nameserver --host no-such-host.invalid)
check(NAME "version not numeric" RC 2 ERR_RE "invalid version '2.x'" ARGS title qx_nameserver --version 2.x)
check(NAME "five version arcs" RC 2 ARGS title qx_nameserver --version 1.2.3.4.5)
check(NAME "empty version" RC 2 ARGS title qx_nameserver --version=)
check(NAME "version arc over 32 bits" RC 2 ARGS title qx_nameserver --version 4294967296)
check(NAME "instance below -1" RC 2 ERR_RE "invalid instance '-2'" ARGS title qx_nameserver --instance -2)
check(NAME "instance too large" RC 2 ARGS title qx_nameserver --instance 2147483648)
check(NAME "instance not numeric" RC 2 ARGS title qx_nameserver --instance 1x)
check(NAME "no label" RC 2 ERR_RE "needs a LABEL" ARGS title)
check(NAME "two labels" RC 2 ERR_RE "unexpected argument 'b'" ARGS title a b)
check(NAME "unknown option" RC 2 ERR_RE "unknown option '--hots'" ARGS title qx_nameserver --hots x)
check(NAME "missing option value" RC 2 ERR_RE "--host needs a value" ARGS title qx_nameserver --host)
check(NAME "flag with a value" RC 2 ARGS title qx_nameserver --json=yes)
check(NAME "title help" RC 0 OUT_RE "^usage: aetns title LABEL.*\"qx_nameserver\" +3\n.*\"unknown\" +999\n$"
  ARGS title --help)

# This host: composable when its name resolves to an IPv4 address, else "not found".
execute_process(COMMAND ${AETNS} title qx_nameserver RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc STREQUAL "0")
  if(NOT out MATCHES "^1\\.3\\.6\\.1\\.4\\.1\\.99917\\.2\\.2\\.2\\.14(\\.[0-9]+)(\\.[0-9]+)(\\.[0-9]+)(\\.[0-9]+)\\.2\\.40\\.3\\.0\n$")
    message(SEND_ERROR "case 'this host': unexpected output [${out}]")
  endif()
elseif(NOT (rc STREQUAL "1" AND err MATCHES "^aetns: [^\n]+\n$"))
  message(SEND_ERROR "case 'this host': exit code ${rc}, stderr [${err}]")
endif()

# --- parse ------------------------------------------------------------------------------------
check(NAME "parse the name server's title" RC 0
  OUT "title:        ${arc}.192.168.1.10.2.40.3.0
host address: 192.168.1.10
version:      2.40
registry id:  3
label:        \"qx_nameserver\"
instance:     0
qualifier:    3"
  ARGS parse ${arc}.192.168.1.10.2.40.3.0)
check(NAME "parse json" RC 0
  OUT "{\"title\":\"${arc}.10.0.0.7.2.40.1.0\",\"host\":\"10.0.0.7\",\"version\":\"2.40\",\"registry_id\":1,\"label\":\"qx_infosrv\",\"instance\":0,\"qualifier\":1}"
  ARGS parse ${arc}.10.0.0.7.2.40.1.0 --json)
check(NAME "parse a title without version arcs" RC 0
  OUT "{\"title\":\"${arc}.10.0.0.7.3.5\",\"host\":\"10.0.0.7\",\"version\":\"\",\"registry_id\":3,\"label\":\"qx_nameserver\",\"instance\":5,\"qualifier\":3}"
  ARGS parse --json ${arc}.10.0.0.7.3.5)
check(NAME "parse an unregistered id" RC 0
  OUT "{\"title\":\"${arc}.10.0.0.7.2.40.9.0\",\"host\":\"10.0.0.7\",\"version\":\"2.40\",\"registry_id\":9,\"label\":null,\"instance\":0,\"qualifier\":9}"
  ARGS parse ${arc}.10.0.0.7.2.40.9.0 --json)
check(NAME "parse four version arcs" RC 0 OUT_RE "\nversion: +3\\.1\\.4\\.1\nregistry id: +35\nlabel: +\"qx_alertmgr \"\ninstance: +7\n"
  ARGS parse ${arc}.10.0.0.7.3.1.4.1.35.7)
check(NAME "parse large arcs" RC 0 OUT_RE "\"registry_id\":4294967295,\"label\":null,\"instance\":4294967295,\"qualifier\":4294967295}"
  ARGS parse ${arc}.10.0.0.7.2.40.4294967295.4294967295 --json)
check(NAME "parse a short OID" RC 1 ERR_RE "is not an AE title" ARGS parse 1.3.6)
check(NAME "parse another arc" RC 1 ERR_RE "is not an AE title"
  ARGS parse 1.3.6.1.4.1.99917.2.2.2.15.10.0.0.7.2.40.3.0)
check(NAME "parse five version arcs" RC 1 ERR_RE "5 version arcs" ARGS parse ${arc}.10.0.0.7.1.2.3.4.5.3.0)
check(NAME "parse an address arc over 255" RC 1 ERR_RE "not an IPv4 address" ARGS parse ${arc}.10.0.256.7.2.40.3.0)
check(NAME "parse not an OID" RC 2 ERR_RE "'1.3.x' is not a dotted object identifier" ARGS parse 1.3.x)
check(NAME "parse no OID" RC 2 ARGS parse)
check(NAME "parse two OIDs" RC 2 ARGS parse 1.3.6 1.3.7)
check(NAME "parse unknown option" RC 2 ARGS parse 1.3.6 --host 10.0.0.7)
check(NAME "parse help" RC 0 OUT_RE "^usage: aetns parse OID" ARGS parse -h)

# --- name-server addresses -------------------------------------------------------------------
# A list is read whole, every host looked up, before any server is asked: the error names the
# item and where the list came from.
check(NAME "empty item" RC 2
  ERR_RE "^aetns: invalid name-server address '127.0.0.1:1,,127.0.0.1:2' \\(--server\\): item 2 of the list is empty\n$"
  ARGS get 1.3.6 --server "127.0.0.1:1,,127.0.0.1:2")
check(NAME "bad port in the second item, after a space" RC 2 ERR_RE ": port is not 1 to 65535: 127.0.0.1:65536\n$"
  ARGS list 1.3 --server "127.0.0.1:1, 127.0.0.1:65536")
check(NAME "unknown host in the second item" RC 2 ERR_RE ": unknown host: no-such-host.invalid\n$"
  ARGS --server "127.0.0.1:1,no-such-host.invalid:1" delete 1.3.6)
set(ENV{QX_NS_ADDRESS} "127.0.0.1:1,")
check(NAME "trailing comma in QX_NS_ADDRESS" RC 2
  ERR_RE "'127.0.0.1:1,' \\(QX_NS_ADDRESS\\): item 2 of the list is empty\n$" ARGS get 1.3.6)
unset(ENV{QX_NS_ADDRESS})

# --- help -------------------------------------------------------------------------------------
# Each command's help lists the exit codes the command gives, and only those: set stores
# whether or not the title has an entry, and watch ends only when interrupted, after --count
# changes, or on a failure, so neither ever exits with 1.
foreach(row "get:0123" "set:023" "add:0123" "delete:0123" "list:0123" "watch:023" "title:012"
            "parse:012" "export:023" "import:0234" "--help:01234" "-:0123")
  string(REPLACE ":" ";" row "${row}")
  list(GET row 0 cmd)
  list(GET row 1 want)
  if(cmd STREQUAL "--help")
    set(help_args --help)
  else()
    set(help_args ${cmd} --help)
  endif()
  execute_process(COMMAND ${AETNS} ${help_args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  string(REGEX MATCH "\nExit codes:\n(  [0-9]  [^\n]*\n(     [^\n]*\n)*)+" block "${out}")
  string(REGEX MATCHALL "\n  [0-9]  " codes "${block}")
  string(REGEX REPLACE "[^0-9]" "" got "${codes}")
  if(NOT rc STREQUAL "0" OR NOT err STREQUAL "" OR NOT got STREQUAL want)
    string(JOIN " " shown ${help_args})
    message(SEND_ERROR "case 'exit codes in the help': aetns ${shown}: exit code ${rc}, codes listed [${got}], expected [${want}]\n  stdout: [${out}]\n  stderr: [${err}]")
  endif()
endforeach()

# --- export and import: usage errors found before the name server is asked ----------------------
check(NAME "import without a file" RC 2 ERR_RE "import needs a FILE" ARGS import)
check(NAME "import of two files" RC 2 ERR_RE "unexpected argument 'b'" ARGS import a b)
check(NAME "import of a missing file" RC 2 ERR_RE "cannot open /nonexistent/x\\.jsonl: No such file" ARGS import /nonexistent/x.jsonl)
check(NAME "export with an argument" RC 2 ERR_RE "unexpected argument 'x'" ARGS export x)
check(NAME "export to nowhere" RC 2 ERR_RE "empty --to" ARGS export --to=)

# --- global -----------------------------------------------------------------------------------
check(NAME "no command" RC 2 ERR_RE "missing command" ARGS)
check(NAME "global help" RC 0 OUT_RE "^Usage: aetns COMMAND.*title LABEL.*parse OID" ARGS --help)
check(NAME "unknown command" RC 2 ERR_RE "unknown command 'frobnicate'" ARGS frobnicate)
check(NAME "error text stays on one line" RC 2 ERR_RE "unknown command 'a\\\\x0ab'" ARGS "a\nb")

# --- version ----------------------------------------------------------------------------------
# The form help2man reads: "PROGRAM VERSION", then the copyright; --help lists the option.
check(NAME "version" RC 0 OUT_RE "^aetns ${VERSION}\nCopyright \\(c\\) 2026 The qxns developers\\.\n[^\n]+\n$"
  ARGS --version)
check(NAME "version after a global option" RC 0 OUT_RE "^aetns ${VERSION}\n" ARGS --server 127.0.0.1:1 --version)
check(NAME "help lists --version" RC 0 OUT_RE "\n  --version  +print the version" ARGS --help)

# --- JSON errors ------------------------------------------------------------------------------
# With --json a failure is also one JSON object on stdout, its message escaped as JSON, beside
# the usual line on stderr; a --json that is only an option's value asks for nothing.
check(NAME "json error of a command" RC 2
  OUT "{\"error\":\"'no_such_app' is not a registered application label (see aetns title --help)\",\"exit\":2}"
  ERR_RE "^aetns: 'no_such_app' is not a registered" ARGS title no_such_app --host 10.0.0.7 --json)
check(NAME "json error: not composable is 1" RC 1 OUT_RE "^{\"error\":\"1\\.3\\.6 is not an AE title[^\"]*\",\"exit\":1}\n$"
  ARGS parse 1.3.6 --json)
check(NAME "json error of the options, --json before the command" RC 2
  OUT "{\"error\":\"unknown command 'frob' (see aetns --help)\",\"exit\":2}" ARGS --json frob)
string(ASCII 1 ctl)
check(NAME "json error escapes quotes, backslashes and control bytes" RC 2
  OUT "{\"error\":\"unknown option '--a\\\"b\\\\x01' (see aetns parse --help)\",\"exit\":2}"
  ARGS parse 1.3 --json "--a\"b${ctl}")
check(NAME "no json error without --json" RC 2 ERR_RE "unknown option" ARGS parse 1.3 --jsonx)

# --- batch ------------------------------------------------------------------------------------
# Lines need no name server when they only compose and take titles apart. Quotes keep a label's
# blank, comments and blank lines give no answer, failed lines are answered and the rest go on;
# the exit code is the highest of the lines'.
set(ns "${arc}.10.0.0.7.2.40.3.0")
check(NAME "batch: quoting, comments, failures carried on" RC 2
  INPUT "# a comment\n\ntitle qx_nameserver --host 10.0.0.7\n   # indented comment\ntitle 'qx_alertmgr ' --host=10.0.0.7 --instance 7\ntitle \"qx_alert\"mgr\\  --host 10.0.0.7\nparse 1.3.6\ntitle nosuch --host 10.0.0.7\nparse ${ns}\r\n  parse   --json   ${ns}"
  OUT "${ns}
${arc}.10.0.0.7.2.40.35.7
${arc}.10.0.0.7.2.40.35.0
error 1: 1.3.6 is not an AE title of the naming scheme (${arc}, address, version, registry id, instance)
error 2: 'nosuch' is not a registered application label (see aetns title --help)
title: ${ns}; host address: 10.0.0.7; version: 2.40; registry id: 3; label: \"qx_nameserver\"; instance: 0; qualifier: 3
{\"title\":\"${ns}\",\"host\":\"10.0.0.7\",\"version\":\"2.40\",\"registry_id\":3,\"label\":\"qx_nameserver\",\"instance\":0,\"qualifier\":3}"
  ERR "aetns: line 7: 1.3.6 is not an AE title of the naming scheme (${arc}, address, version, registry id, instance)
aetns: line 8: 'nosuch' is not a registered application label (see aetns title --help)
"
  ARGS -)
# Lines that cannot run: each is answered with 2, the line number counting every input line.
check(NAME "batch: refused lines" RC 2
  INPUT "parse 'abc\nparse \"a\\\"b\nparse a\\\nwatch --count 1\nserve\n-\nparse 1.3 --server 127.0.0.1:1\nget 1.3 --timeout=5\ntitle --help\nfrob\n''\n"
  OUT "error 2: the quote ' at column 7 is not closed
error 2: the quote \" at column 7 is not closed
error 2: the line ends with a backslash
error 2: 'watch' cannot run in a batch
error 2: 'serve' cannot run in a batch
error 2: '-' cannot run in a batch
error 2: --server applies to the whole batch: give it before '-'
error 2: --timeout applies to the whole batch: give it before '-'
error 2: --help is not taken in a batch (run aetns title --help)
error 2: unknown command 'frob' (see aetns --help)
error 2: unknown command '' (see aetns --help)"
  ERR_RE "^aetns: line 1: the quote (.*\n)+aetns: line 11: unknown command '' [^\n]*\n$"
  ARGS -)
# --json before '-' answers every line in JSON, failures with their line number; a line of
# more than 64 KiB is refused whole and the next line read.
string(REPEAT "1." 40000 long)
check(NAME "batch: json, a line too long" RC 2
  INPUT "parse ${long}1\nparse 1.3.6\nparse ${ns}"
  OUT "{\"line\":1,\"error\":\"the line is longer than 65536 bytes\",\"exit\":2}
{\"line\":2,\"error\":\"1.3.6 is not an AE title of the naming scheme (${arc}, address, version, registry id, instance)\",\"exit\":1}
{\"title\":\"${ns}\",\"host\":\"10.0.0.7\",\"version\":\"2.40\",\"registry_id\":3,\"label\":\"qx_nameserver\",\"instance\":0,\"qualifier\":3}"
  ERR_RE "^aetns: line 1: [^\n]*\naetns: line 2: [^\n]*\n$"
  ARGS --json -)
check(NAME "batch: a line's own --json" RC 1
  INPUT "parse 1.3.6 --json\nparse ${ns} --json\n"
  OUT "{\"line\":1,\"error\":\"1.3.6 is not an AE title of the naming scheme (${arc}, address, version, registry id, instance)\",\"exit\":1}
{\"title\":\"${ns}\",\"host\":\"10.0.0.7\",\"version\":\"2.40\",\"registry_id\":3,\"label\":\"qx_nameserver\",\"instance\":0,\"qualifier\":3}"
  ERR_RE "^aetns: line 1: [^\n]*\n$" ARGS -)
check(NAME "batch: no command is 0" RC 0 OUT "" INPUT "\n# nothing\n" ARGS -)
check(NAME "batch: an argument after -" RC 2 ERR_RE "unexpected argument 'get'" ARGS - get)
check(NAME "batch: a bad global option" RC 2 ERR_RE "invalid --timeout '0'" INPUT "parse ${ns}\n" ARGS --timeout 0 -)

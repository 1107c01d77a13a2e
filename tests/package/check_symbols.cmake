# Fails when a shared library of the project exports what lies outside its interface: a symbol of
# namespace std or __gnu_cxx (the library's own copies of standard-library templates), a member of
# a nested implementation class (Impl), a symbol of an anonymous namespace, or a toolkit helper of
# qxp_internal. Each library must also export the public symbol named for it, so that a list read
# wrongly (or not at all) cannot pass.
#   cmake -DNM=nm -DQXP_LIBRARY=.../libqxp.so -DQXNS_LIBRARY=.../libqxns.so -P check_symbols.cmake

# entity_of(name out): the entity a demangled symbol names, with the words in front of it
# ("typeinfo for", a template function's return type), its template arguments, parameter lists
# and ABI tags taken out: "void std::vector<int>::push_back(int const&)" gives
# "std::vector::push_back", "Dispatcher::Impl::run()::once" gives "Dispatcher::Impl::run::once".
function(entity_of name out)
  set(s "${name}")
  set(what "typeinfo name|typeinfo|vtable|VTT|construction vtable|guard variable|TLS init function")
  string(APPEND what "|TLS wrapper function|(non-)?virtual thunk|covariant return thunk")
  string(APPEND what "|reference temporary #[0-9]+")
  string(REGEX REPLACE "^(${what}) (for|to) " "" s "${s}")
  string(REGEX REPLACE "\\[abi:[^]]*\\]" "" s "${s}")
  # Operator names hold brackets and blanks of their own.
  set(op " ?(new|delete)(\\[\\])?|\\(\\)|\\[\\]|<=>|<<=|>>=|<<|>>|<=|>=|<|>|->\\*|->")
  string(APPEND op "|[^(A-Za-z0-9_ ][^(]*| [^(]+")  # the other symbols; a conversion's type
  string(REGEX REPLACE "(^|[^A-Za-z0-9_])operator(${op})" "\\1operator@" s "${s}")
  set(prev "")
  while(NOT s STREQUAL prev)
    set(prev "${s}")
    string(REGEX REPLACE "<[^<>()]*>" "" s "${s}")
    string(REGEX REPLACE "\\([^()<>]*\\)" "" s "${s}")
  endwhile()
  string(STRIP "${s}" s)
  string(REGEX REPLACE "( (const|volatile|&|&&|noexcept))+$" "" s "${s}")
  string(REGEX REPLACE "^.* " "" s "${s}")
  set(${out} "${s}" PARENT_SCOPE)
endfunction()

# why_not_public(name out): why a demangled symbol must not be exported; empty when it may be.
function(why_not_public name out)
  set(why "")
  entity_of("${name}" e)
  if(name MATCHES "\\(anonymous namespace\\)")
    set(why "of an anonymous namespace")
  elseif(e MATCHES "^(std|__gnu_cxx)::")
    set(why "of the standard library")
  elseif(e MATCHES "(^|::)Impl::")
    set(why "a member of a nested implementation class")
  elseif(e MATCHES "^qxp_internal::")
    set(why "a toolkit helper (qxp_internal)")
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

# The check first classifies names of each kind the libraries have exported or could, so that a
# pattern that stops matching is seen here rather than by a library that slips through.
set(must_flag
  "std::_Sp_counted_base<(__gnu_cxx::_Lock_policy)2>::_M_release()"
  "void std::vector<pollfd, std::allocator<pollfd> >::_M_realloc_insert<pollfd>(__gnu_cxx::__normal_iterator<pollfd*, std::vector<pollfd, std::allocator<pollfd> > >, pollfd&&)"
  "std::pair<std::_Rb_tree_iterator<int>, bool> std::_Rb_tree<int, int, std::_Identity<int>, std::less<int>, std::allocator<int> >::_M_insert_unique<int>(int&&)"
  "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > std::operator+<char, std::char_traits<char>, std::allocator<char> >(char const*, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "unsigned long const& std::max<unsigned long>(unsigned long const&, unsigned long const&)"
  "typeinfo for std::_Sp_counted_ptr_inplace<bool, std::allocator<void>, (__gnu_cxx::_Lock_policy)2>"
  "typeinfo name for std::_Sp_make_shared_tag"
  "vtable for std::_Sp_counted_ptr_inplace<PduConnection::Handlers const, std::allocator<void>, (__gnu_cxx::_Lock_policy)2>"
  "std::_Sp_make_shared_tag::_S_ti()::__tag"
  "std::__detail::__to_chars_10_impl<unsigned int>(char*, unsigned int, unsigned int)::__digits"
  "std::vector<int, std::allocator<int> >::operator=(std::vector<int, std::allocator<int> > const&)"
  "std::function<void ()>::operator()() const"
  "bool std::operator< <int>(std::vector<int> const&, std::vector<int> const&)"
  "__gnu_cxx::__normal_iterator<int*, std::vector<int> >::operator++()"
  "Dispatcher::Impl::use_epoll()::hooked"
  "guard variable for Dispatcher::Impl::use_epoll()::hooked"
  "Dispatcher::Impl::compact_heap()"
  "(anonymous namespace)::RecordPool::take()"
  "void (anonymous namespace)::walk<Oid>(Oid const&)"
  "qxp_internal::toolkit_malloc(unsigned long)")
set(must_pass
  "Dispatcher::add_fd(int, short, std::function<void (int, short)>)"
  "Dispatcher::add_timer(std::chrono::duration<long, std::ratio<1l, 1000l> >, std::function<void ()>)"
  "TcpSAP::ensure_connection(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >&, std::chrono::time_point<std::chrono::_V2::steady_clock, std::chrono::duration<long, std::ratio<1l, 1000000000l> > >)"
  "address_text[abi:cxx11](Address const&)"
  "void DataUnit::release_all<Oid>(Oid*, unsigned long)"
  "ChainedPtrTable<AETRegisElem>::~ChainedPtrTable()"
  "AETCache::operator new(unsigned long, std::nothrow_t const&)"
  "AETCache::operator delete(void*)"
  "RWCTokenizer::operator()(char const*)"
  "operator==(RWCString const&, char const*)"
  "operator+(char const*, RWCString const&)"
  "HashImpl::store(void*, unsigned int, void*)"
  "AETNamesImpl::ns_oc"
  "typeinfo for TcpSAP"
  "vtable for AETAppImpl"
  "Installation::theInstallationObject"
  "__odr_asan.AET_names_handle")
set(faults "")
foreach(n IN LISTS must_flag)
  why_not_public("${n}" why)
  if(why STREQUAL "")
    string(APPEND faults "  not recognised as internal: ${n}\n")
  endif()
endforeach()
foreach(n IN LISTS must_pass)
  why_not_public("${n}" why)
  if(NOT why STREQUAL "")
    string(APPEND faults "  public symbol taken for one ${why}: ${n}\n")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "the symbol check misclassifies names:\n${faults}")
endif()

foreach(entry IN ITEMS "QXP_LIBRARY=Dispatcher::instance()"
                       "QXNS_LIBRARY=AETNames::init(MessageSAP*)")
  string(REGEX MATCH "^([^=]+)=(.+)$" _ "${entry}")
  set(lib "${${CMAKE_MATCH_1}}")
  set(expected "${CMAKE_MATCH_2}")
  if(lib STREQUAL "")
    message(FATAL_ERROR "${CMAKE_MATCH_1} is not given")
  endif()
  execute_process(COMMAND "${NM}" -D --defined-only -C "${lib}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${lib} (${rc}):\n${err}")
  endif()
  string(REPLACE ";" "\\;" out "${out}")
  string(REGEX REPLACE "\n$" "" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(found FALSE)
  set(count 0)
  set(bad "")
  foreach(line IN LISTS lines)
    # "<address> <kind> <name>"
    if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    if(name STREQUAL expected)
      set(found TRUE)
    endif()
    why_not_public("${name}" why)
    if(NOT why STREQUAL "")
      string(APPEND bad "  ${why}: ${name}\n")
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${lib}: '${expected}' is not among its ${count} exported symbols")
  endif()
  if(bad)
    message(FATAL_ERROR "${lib} exports symbols outside its interface:\n${bad}")
  endif()
  message(STATUS "${lib}: ${count} exported symbols, all public")
endforeach()

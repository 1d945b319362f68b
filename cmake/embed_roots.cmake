# Writes OUTPUT: a C++ source holding every certificate of Debian's Mozilla root set
# (ca-certificates, /usr/share/ca-certificates/mozilla) as one PEM text.
file(GLOB certs ${ROOTS_DIR}/*.crt)
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "No root certificates found in ${ROOTS_DIR} (install ca-certificates)")
endif()
set(pem "")
foreach(cert ${certs})
  file(READ ${cert} text)
  string(APPEND pem "${text}")
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated at build time from Debian's ca-certificates (Mozilla's root program).\n"
  "#include \"tls/trusted_roots.h\"\n\n"
  "namespace orvalen::core {\n\n"
  "std::string_view mozilla_roots_pem() {\n"
  "  static constexpr char kPem[] = R\"PEM(${pem})PEM\";\n"
  "  return {kPem, sizeof(kPem) - 1};\n"
  "}\n\n"
  "std::size_t mozilla_roots_count() { return ${count}; }\n\n"
  "}  // namespace orvalen::core\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)

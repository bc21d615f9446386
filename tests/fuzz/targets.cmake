# The fuzz targets: tests/fuzz/<name>.cpp, seeds in corpus/<name>/, kept inputs in regressions/<name>/.
set(MK_FUZZ_TARGETS
  json_record        # json::read_value over backend replies and kept files
  json_any           # json::AnyValue
  page_args          # a page message's args text, then the argument decoder
  llm_lines          # the chat stream's lines
  mcp_http           # the MCP endpoint's request reader, then the JSON-RPC side
  mcp_post           # the JSON-RPC side of one POST body
  oauth_callback     # the sign-in callback's request line
  ids_query          # identifier and query encoders
  update_manifest)   # the update check's manifest, the update key and the package signature

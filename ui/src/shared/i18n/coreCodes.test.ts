import { describe, expect, it } from 'vitest';
import { resources } from '.';
import { coreErrorCodes } from './coreCodes';

// The core's own sources, as the build has them.
const core = import.meta.glob<string>('../../../../src/**/*.{cpp,hpp}', { query: '?raw', import: 'default', eager: true });

function textAt(table: unknown, code: string): unknown {
  let node = table;
  for (const part of code.split('.')) {
    if (typeof node !== 'object' || node === null) return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  return node;
}

describe('reading the core for its error codes', () => {
  const rows: Array<{ name: string; source: string; codes: string[] }> = [
    { name: 'a code made on the spot', source: 'return AppError::api(ApiErrorCode("a.made"));', codes: ['a.made'] },
    { name: 'a named code', source: 'ApiErrorCode code{"a.named"}; ApiErrorCode other("a.other");', codes: ['a.named', 'a.other'] },
    { name: 'a refusal', source: 'if (!s) return refusal( "rec.not_active" );', codes: ['rec.not_active'] },
    { name: 'commented out', source: '// ApiErrorCode("a.gone")\n/* refusal("b.gone") */', codes: [] },
    { name: 'an empty placeholder', source: 'ApiErrorCode code("");', codes: [] },
    {
      name: 'a table with a code column, the struct in the same file',
      source: `struct Row { std::string_view key; std::string_view code; };
               constexpr Row kRows[] = {{"item_not_found", "t.not_found"}, {"x", "t.x"}};`,
      codes: ['t.not_found', 't.x'],
    },
    {
      name: 'several code columns, empty cells skipped, in a function',
      source: `void f() { struct Row { std::string_view key; std::string_view login_code, otp_code; };
               static constexpr Row kRows[] = {{"k", "l.a", ""}, {"j", "", "o.b"}}; }`,
      codes: ['l.a', 'o.b'],
    },
    {
      name: 'a std::array of rows, designated',
      source: `struct ChatRow { int n; const char* code; };
               constexpr std::array<ChatRow, 2> kChat{{{.n = 1, .code = "c.one"}, {.code = "c.two", .n = 2}}};`,
      codes: ['c.one', 'c.two'],
    },
    {
      name: 'a table whose columns are no codes',
      source: `struct Phrase { int status; std::string_view text; };
               constexpr Phrase kPhrases[] = {{404, "Not Found"}};`,
      codes: [],
    },
    {
      name: 'the fixed codes of the error kinds',
      source: `std::string AppError::code() const { switch (kind_) { case A: return "k.a"; } return "generic"; }`,
      codes: ['k.a', 'generic'],
    },
  ];
  for (const row of rows) {
    it(row.name, () => expect([...coreErrorCodes({ 'x.cpp': row.source }).keys()].sort()).toEqual([...row.codes].sort()));
  }

  it('a table typed in a header is read where it is filled', () => {
    const codes = coreErrorCodes({
      'keys.hpp': 'struct BusinessKeyRow { std::string_view key; std::string_view code; };',
      'folders.cpp': 'constexpr BusinessKeyRow kFolderKeys[] = {{"item_not_found", "folder_not_found"}};',
    });
    expect(codes.get('folder_not_found')).toEqual(['folders.cpp']);
  });
});

describe('every error code the core can answer has a text', () => {
  const codes = coreErrorCodes(core);

  // The reading must not go blind: one code of each form the core uses.
  it.each([
    'api.invalid_identifier',
    'recording.not_active',
    'subscription.custom_plan',
    'order.minutes_not_enough',
    'auth.otp.failed',
    'chat.provider_busy',
    'export.report_not_found',
    'network.connect_timeout',
    'generic',
  ])('the reading finds %s', (code) => expect(codes.has(code)).toBe(true));

  for (const lng of ['ru', 'en'] as const) {
    it(`in ${lng}`, () => {
      const missing = [...codes]
        .filter(([code]) => typeof textAt(resources[lng].errors, code) !== 'string')
        .map(([code, files]) => `${code} (${files.map((f) => f.replace(/^(\.\.\/)+/, '')).join(', ')})`);
      expect(missing).toEqual([]);
    });
  }
});

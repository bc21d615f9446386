// The core's refusals of page calls, for the fake core of the browser tests: the same rules and the
// same texts as the core's argument decoder, read from the contract the build writes from the
// core's command table (src/shared/generated/contract.json). `samples.json` holds calls with the
// refusal the core itself gives each; the unit test holds this copy of the rules to them.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export interface TypeDesc {
  kind: string;
  name?: string;
  min?: string;
  max?: string;
  of?: TypeDesc;
  form?: string;
}

export interface FieldDesc {
  key: string;
  type: TypeDesc;
  rule: string;
  null: boolean;
  custom?: boolean;
}

export interface Contract {
  commands: Record<string, { args: Array<{ key: string; type: TypeDesc }> }>;
  records: Record<string, { by_position: boolean; fields: FieldDesc[] }>;
  enums: Record<string, string[]>;
}

export const GENERATED_DIR = join(import.meta.dirname, '..', 'src', 'shared', 'generated');

export function loadContract(): Contract {
  return JSON.parse(readFileSync(join(GENERATED_DIR, 'contract.json'), 'utf8')) as Contract;
}

/**
 * The text the core refuses `cmd` with, or null when the core takes its arguments. Refers to
 * nothing outside itself: the browser tests run it inside the page.
 */
export function refusalOf(contract: Contract, cmd: string, args: unknown): string | null {
  type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

  const isObject = (v: Json): v is { [key: string]: Json } =>
    typeof v === 'object' && v !== null && !Array.isArray(v);

  // At most the first 64 bytes (UTF-8) of a text, cut between characters, and whether it was cut:
  // what the core quotes of a value it refuses.
  const prefix = (text: string): { head: string; cut: boolean } => {
    let bytes = 0;
    let head = '';
    for (const ch of text) {
      const c = ch.codePointAt(0) ?? 0;
      const size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      if (bytes + size > 64) return { head, cut: true };
      bytes += size;
      head += ch;
    }
    return { head, cut: false };
  };
  const cutMark = (cut: boolean): string => (cut ? '…' : '');

  // The reader's debug form of a text, of its first 64 bytes.
  const quote = (text: string): string => {
    const { head, cut } = prefix(text);
    let out = '"';
    for (const ch of head) {
      const c = ch.codePointAt(0) ?? 0;
      if (ch === '"') out += '\\"';
      else if (ch === '\\') out += '\\\\';
      else if (ch === '\n') out += '\\n';
      else if (ch === '\r') out += '\\r';
      else if (ch === '\t') out += '\\t';
      else if (c === 0) out += '\\0';
      else if (c < 0x20 || c === 0x7f) out += `\\u{${c.toString(16)}}`;
      else out += ch;
    }
    return out + '"' + cutMark(cut);
  };
  const backticks = (text: string): string => {
    const { head, cut } = prefix(text);
    return `\`${head}\`${cutMark(cut)}`;
  };

  // A number as the core holds it: a whole number within the 64-bit ranges is an integer,
  // anything else a double.
  const wholeNumber = (n: number): bigint | null =>
    Number.isInteger(n) && n >= -(2 ** 63) && n < 2 ** 64 ? BigInt(n) : null;

  // Digits and decimal exponent of the shortest form: n = 0.digits... × 10^point.
  const shortest = (n: number): { digits: string; point: number } => {
    const [mantissa, exponent] = Math.abs(n).toExponential().split('e');
    const digits = mantissa.replace('.', '');
    return { digits, point: Number(exponent) + 1 };
  };

  // The reader's messages show a double as "2.0", "0.001", "1e16", "-1.5e-7".
  const readerDouble = (n: number): string => {
    const { digits, point } = shortest(n);
    const sign = n < 0 ? '-' : '';
    const k = point - digits.length;
    if (k >= 0 && point <= 16) return `${sign}${digits}${'0'.repeat(k)}.0`;
    if (point > 0 && point <= 16) return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
    if (point > -5 && point <= 0) return `${sign}0.${'0'.repeat(-point)}${digits}`;
    const rest = digits.length > 1 ? `.${digits.slice(1)}` : '';
    return `${sign}${digits[0]}${rest}e${point - 1}`;
  };

  // The JSON writer's form of a double: "1.5", "1e+300", "1.5e-07".
  const writerDouble = (n: number): string => {
    const { digits, point } = shortest(n);
    const sign = n < 0 ? '-' : '';
    const k = digits.length;
    if (k <= point && point <= 15) return `${sign}${digits}${'0'.repeat(point - k)}.0`;
    if (point > 0 && point <= 15) return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
    if (point > -4 && point <= 0) return `${sign}0.${'0'.repeat(-point)}${digits}`;
    const e = point - 1;
    const exponent = `${e < 0 ? '-' : '+'}${String(Math.abs(e)).padStart(2, '0')}`;
    const rest = k > 1 ? `.${digits.slice(1)}` : '';
    return `${sign}${digits[0]}${rest}e${exponent}`;
  };

  const describe = (v: Json): string => {
    if (v === null) return 'null';
    if (typeof v === 'boolean') return `boolean \`${v}\``;
    if (typeof v === 'number') {
      const whole = wholeNumber(v);
      return whole !== null ? `integer \`${whole}\`` : `floating point \`${readerDouble(v)}\``;
    }
    if (typeof v === 'string') return `string ${quote(v)}`;
    return Array.isArray(v) ? 'sequence' : 'map';
  };
  // The same as the JSON writer prints a value (the busy kinds' reader).
  const describeWritten = (v: Json): string => {
    if (typeof v === 'number') {
      const whole = wholeNumber(v);
      return whole !== null ? `integer \`${whole}\`` : `floating point \`${writerDouble(v)}\``;
    }
    if (typeof v === 'string') {
      const { head, cut } = prefix(v);
      return `string ${JSON.stringify(head)}${cutMark(cut)}`;
    }
    return describe(v);
  };
  const invalidType = (v: Json, expected: string): string => `invalid type: ${describe(v)}, expected ${expected}`;

  const oneOf = (names: string[]): string => {
    if (names.length === 1) return `\`${names[0]}\``;
    if (names.length === 2) return `\`${names[0]}\` or \`${names[1]}\``;
    return `one of ${names.map((n) => `\`${n}\``).join(', ')}`;
  };
  const unknownVariant = (name: string, names: string[]): string =>
    names.length === 0
      ? `unknown variant ${backticks(name)}, there are no variants`
      : `unknown variant ${backticks(name)}, expected ${oneOf(names)}`;

  const readEnum = (type: TypeDesc, v: Json): string | null => {
    const names = contract.enums[type.name ?? ''] ?? [];
    const named = (name: string): string | null => (names.includes(name) ? null : unknownVariant(name, names));
    if (typeof v === 'string') return named(v);
    if (type.form === 'name') return invalidType(v, 'a string');
    if (type.form === 'name_or_map') {
      if (!isObject(v)) return `invalid type: ${describeWritten(v)}, expected string or map`;
      const keys = Object.keys(v);
      if (keys.length !== 1) return 'invalid value: map, expected map with a single key';
      const failed = named(keys[0]);
      if (failed !== null) return failed;
      return v[keys[0]] === null ? null : `invalid type: ${describeWritten(v[keys[0]])}, expected unit variant`;
    }
    if (!isObject(v)) return 'expected value';
    const keys = Object.keys(v).sort();
    if (keys.length === 0) return 'expected value';
    const failed = named(keys[0]);
    if (failed !== null) return failed;
    if (v[keys[0]] !== null) return invalidType(v[keys[0]], 'unit');
    return keys.length > 1 ? 'expected value' : null;
  };

  const readRecord = (name: string, v: Json): string | null => {
    const record = contract.records[name];
    const expected = `struct ${name}`;
    const readField = (field: FieldDesc, value: Json): string | null => {
      if (field.custom) return null;
      if (value === null && field.null) return null;
      return read(field.type, value);
    };
    if (Array.isArray(v) && record.by_position) {
      const count = Math.min(v.length, record.fields.length);
      for (let i = 0; i < count; i++) {
        const failed = readField(record.fields[i], v[i]);
        if (failed !== null) return failed;
      }
      const unseen = record.fields.findIndex((f, i) => i >= v.length && f.rule === 'required');
      if (unseen >= 0) return `invalid length ${unseen}, expected ${expected} with ${record.fields.length} elements`;
      return v.length > record.fields.length ? 'trailing characters' : null;
    }
    if (!isObject(v)) return invalidType(v, expected);
    // The core holds an object with its keys in ascending order and reads them so.
    for (const key of Object.keys(v).sort()) {
      const field = record.fields.find((f) => f.key === key);
      if (!field) continue;
      const failed = readField(field, v[key]);
      if (failed !== null) return failed;
    }
    const missing = record.fields.find((f) => f.rule === 'required' && !Object.hasOwn(v, f.key));
    return missing ? `missing field \`${missing.key}\`` : null;
  };

  const read = (type: TypeDesc, v: Json): string | null => {
    switch (type.kind) {
      case 'string':
        return typeof v === 'string' ? null : invalidType(v, 'a string');
      case 'boolean':
        return typeof v === 'boolean' ? null : invalidType(v, 'a boolean');
      case 'number':
        return typeof v === 'number' ? null : invalidType(v, type.name ?? 'f64');
      case 'integer': {
        const expected = type.name ?? 'i64';
        if (typeof v !== 'number') return invalidType(v, expected);
        const whole = wholeNumber(v);
        if (whole === null) return invalidType(v, expected);
        if (whole < BigInt(type.min ?? '0') || whole > BigInt(type.max ?? '0')) {
          return `invalid value: ${describe(v)}, expected ${expected}`;
        }
        return null;
      }
      case 'any':
        return null;
      case 'map':
        return isObject(v) ? null : invalidType(v, 'a map');
      case 'optional':
        return v === null ? null : read(type.of as TypeDesc, v);
      case 'list': {
        if (!Array.isArray(v)) return invalidType(v, 'a sequence');
        for (const item of v) {
          const failed = read(type.of as TypeDesc, item);
          if (failed !== null) return failed;
        }
        return null;
      }
      case 'record':
        return readRecord(type.name ?? '', v);
      case 'enum':
        return readEnum(type, v);
      default:
        return null;
    }
  };

  const command = contract.commands[cmd];
  if (!command) return `Command ${cmd} not found`;
  // What the shell receives: the arguments as JSON text.
  const sent = JSON.parse(JSON.stringify(args ?? {})) as Json;
  const payload = isObject(sent) ? sent : {};
  for (const arg of command.args) {
    let detail: string | null;
    if (!Object.hasOwn(payload, arg.key)) {
      detail = arg.type.kind === 'optional' ? null : `command ${cmd} missing required key ${arg.key}`;
    } else {
      detail = read(arg.type, payload[arg.key]);
    }
    if (detail !== null) return `invalid args \`${arg.key}\` for command \`${cmd}\`: ${detail}`;
  }
  return null;
}

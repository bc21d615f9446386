// The fake core's copy of the core's argument rules, held to the refusals the core itself gave
// the build's sample calls (src/shared/generated/samples.json).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { GENERATED_DIR, loadContract, refusalOf } from './contract';

interface Sample {
  command: string;
  args: Record<string, unknown>;
  refusal: string | null;
}

const contract = loadContract();
const samples = JSON.parse(readFileSync(join(GENERATED_DIR, 'samples.json'), 'utf8')) as Sample[];

describe('the fake core refuses as the core does', () => {
  it('gives every sample call the core\'s own answer', () => {
    const wrong = samples
      .map((s) => ({ ...s, fake: refusalOf(contract, s.command, s.args) }))
      .filter((s) => s.fake !== s.refusal);
    expect(samples.length).toBeGreaterThan(Object.keys(contract.commands).length);
    expect(wrong.slice(0, 10)).toEqual([]);
  });

  it('refuses what only a page can send as the core receives it', () => {
    const off = { include_mic: false, system_device_id: 'sink', mic_device_id: null };
    const rows: Array<[string, string, unknown, string | null]> = [
      ['an unknown command', 'recording_begin', {}, 'Command recording_begin not found'],
      ['a key left undefined is not sent', 'recording_start', { opts: undefined },
        'invalid args `opts` for command `recording_start`: command recording_start missing required key opts'],
      ['the microphone off', 'recording_start', { opts: off }, null],
      ['a field left undefined', 'recording_start', { opts: { ...off, mic_device_id: undefined } },
        'invalid args `opts` for command `recording_start`: missing field `mic_device_id`'],
      ['a whole number is an integer', 'busy_end', { id: 3.0 }, null],
      ['a fraction', 'busy_end', { id: 0.25 },
        'invalid args `id` for command `busy_end`: invalid type: floating point `0.25`, expected u64'],
      ['beyond 64 bits', 'busy_end', { id: 2 ** 64 },
        'invalid args `id` for command `busy_end`: invalid type: floating point `1.8446744073709552e19`, expected u64'],
      ['a text with a line break', 'busy_end', { id: 'a\nb' },
        'invalid args `id` for command `busy_end`: invalid type: string "a\\nb", expected u64'],
      ['a long text: its first 64 bytes', 'busy_end', { id: 'x'.repeat(64) + 'y' },
        `invalid args \`id\` for command \`busy_end\`: invalid type: string "${'x'.repeat(64)}"…, expected u64`],
      ['cut between characters', 'busy_end', { id: 'a' + 'я'.repeat(40) },
        `invalid args \`id\` for command \`busy_end\`: invalid type: string "a${'я'.repeat(31)}"…, expected u64`],
      ['a long name', 'overlay_set_orientation', { orientation: 'h'.repeat(100) },
        `invalid args \`orientation\` for command \`overlay_set_orientation\`: unknown variant \`${'h'.repeat(64)}\`…, expected \`horizontal\` or \`vertical\``],
      ['a long value of a kind', 'busy_begin', { kind: { recording: 'v'.repeat(100) } },
        `invalid args \`kind\` for command \`busy_begin\`: invalid type: string "${'v'.repeat(64)}"…, expected unit variant`],
    ];
    for (const [name, cmd, args, expected] of rows) {
      expect(refusalOf(contract, cmd, args), name).toBe(expected);
    }
  });
});

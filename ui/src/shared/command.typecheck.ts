// Never imported: the type check compiles it to prove that a call the core would refuse does not
// compile. Each `@ts-expect-error` fails the check when the call it marks compiles.
import { command } from './command';

export function refusedByTheCore(): void {
  // @ts-expect-error: a flag cannot be null
  void command('recording_set_mic_muted', { muted: null });
  // @ts-expect-error: the core has no such command
  void command('recording_begin');
  // @ts-expect-error: the options are required
  void command('recording_start');
  // @ts-expect-error: a text where the core reads a number
  void command('busy_end', { id: '1' });
  // @ts-expect-error: the keys are camelCase
  void command('busy_end', { ID: 1 });
  // @ts-expect-error: the microphone's key is required, null or not
  void command('recording_preview_start', { opts: { include_mic: false, system_device_id: '' }, seq: 1 });
  // @ts-expect-error: a record's fields keep their snake_case names
  void command('recording_start', { opts: { includeMic: false, system_device_id: '', mic_device_id: null } });
}

export function takenByTheCore(): void {
  // With the microphone off its id is null: no device chosen.
  void command('recording_start', { opts: { include_mic: false, system_device_id: 'sink', mic_device_id: null } });
  void command('busy_begin', { kind: 'llm_stream' });
  void command('busy_snapshot');
}

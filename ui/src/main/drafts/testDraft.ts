// A draft as `drafts_list` gives it, for the unit tests: a recorded 10 MiB, one-minute draft
// unless told otherwise.
import type { Draft } from './rules';

export function testDraft(over: Partial<Draft> = {}): Draft {
  return {
    id: 'd1',
    status: 'recorded',
    created_at: 1_000,
    topic: null,
    filename: 'd1.mp3',
    size_bytes: 10 * 1024 ** 2,
    duration_ms: 60_000,
    conference_id: null,
    order_code: null,
    error_code: null,
    declining_reason_code: null,
    target_org_guid: null,
    target_folder_guid: null,
    integrity: 'ok',
    recording_session_id: null,
    ...over,
  };
}

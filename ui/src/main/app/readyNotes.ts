// Ready notifications: a note the system already showed waits for the window to come forward.
export const READY_NOTE_DIRECT_OPEN_MS = 2 * 60_000;
export const READY_TOAST_MS = 8_000;

export interface RecordNotification {
  kind: 'ready' | 'failed' | string;
  title?: string | null;
  conference_id?: string | number | null;
  draft_id?: string | null;
  reason_code?: string | null;
  os_shown?: boolean;
}

export interface KeptNote {
  note: RecordNotification;
  arrivedAt: number;
}

export type NoteUse = 'open' | 'toast';

/** What "tray://shown" does with a kept note: open it within 2 minutes, toast it later. */
export function useOfKeptNote(kept: KeptNote, now: number): NoteUse {
  return now - kept.arrivedAt <= READY_NOTE_DIRECT_OPEN_MS ? 'open' : 'toast';
}

export type NoteTarget =
  | { kind: 'conference'; id: string; failure: { reasonCode: string | null; draftId: string | null; canDelete: boolean } | null }
  | { kind: 'draft'; id: string }
  | { kind: 'none' };

export function noteTarget(note: RecordNotification): NoteTarget {
  if (note.conference_id !== null && note.conference_id !== undefined && note.conference_id !== '') {
    const id = String(note.conference_id);
    return note.kind === 'failed'
      ? { kind: 'conference', id, failure: { reasonCode: note.reason_code ?? null, draftId: note.draft_id ?? null, canDelete: true } }
      : { kind: 'conference', id, failure: null };
  }
  if (note.draft_id) return { kind: 'draft', id: note.draft_id };
  return { kind: 'none' };
}

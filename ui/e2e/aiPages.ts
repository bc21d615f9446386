// What the flows of a recording's AI tabs share: a user who accepted the AI terms, their personal
// workspace, and one processed recording "c-1".
import { USER } from './harness';

export const AI_USER = { ...USER, did_accept_terms_of_use: true };
export const ORGS = [{ guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 } }];
export const CONFERENCE = {
  id: '41',
  guid: 'c-1',
  user_id: 7,
  topic: 'Планёрка',
  duration: 1800,
  create_datetime: '2026-03-02T08:00:00',
  processed_datetime: '2026-03-02T08:40:00',
  is_processed: true,
  share_mode: 'private',
  language: 'ru',
  speakers_count: 2,
  reports: null,
  policy: { share: true },
  has_public_link: false,
  public_link: null,
  access_until: null,
  is_access_locked: false,
  access_channel: null,
};

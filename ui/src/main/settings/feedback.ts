// Opening the feedback dialog from any screen (filled by the settings screens).

export type FeedbackKind = 'bug' | 'feedback';

/** Opens the feedback dialog of `kind`; `context` is appended to the message when given. */
export function openFeedback(kind: FeedbackKind, context?: string): void {
  void kind;
  void context;
}

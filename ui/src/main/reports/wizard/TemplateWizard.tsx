// The dialog "Свой шаблон": describe a report, have a template draft generated, test it on the
// recording, publish, rename or delete it. Open while `useTemplateWizard` has a target.
export function TemplateWizard() {
  return null;
}

// Draws a page's root component into its root element.
import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { followLocale } from './i18n/follow';
import './page.css';

export function mount(rootId: string, node: ReactNode): void {
  const element = document.getElementById(rootId);
  if (!element) throw new Error(`root element #${rootId} is missing`);
  // Every page, whatever it draws, switches language with the program.
  void followLocale();
  createRoot(element).render(<StrictMode>{node}</StrictMode>);
}

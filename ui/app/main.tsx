import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/index.css';
import { installPointerModeListeners } from '../foundations';
import { RootView } from './RootView';

installPointerModeListeners();

const container = document.getElementById('root');
if (!container) throw new Error('index.html has no element with the id "root"');
createRoot(container).render(
  <StrictMode>
    <RootView />
  </StrictMode>,
);
